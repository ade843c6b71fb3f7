// The classifier's result in the plain classifier's form, checked as it is
// taken over, so that tests can compare the two and print what differs.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "classify/parser.h"
#include "parser_reference.h"

namespace quellan::testing {

// `p`, filled in for `line` by a call that returned `ok`, as reference::Parsed.
inline reference::Parsed AsReference(bool ok, const ParsedLine& p, std::string_view line) {
  reference::Parsed r = reference::FromParsedLine(ok, p);
  // Distinct keywords: a repeat in the list would be lost in the set.
  EXPECT_EQ(r.ErrKW.size(), p.ErrKW.size()) << "keywords repeat for " << line;
  return r;
}

}  // namespace quellan::testing

namespace quellan::reference {

// How gtest prints a Parsed in a failed comparison.
inline void PrintTo(const Parsed& p, std::ostream* os) { *os << Describe(p); }

}  // namespace quellan::reference
