// The keys a configuration file may set: how a member name is matched to them
// (letter case ignored, long s and Kelvin sign folded), and the closest known
// key for a name that matches none, for the "did you mean" note.
#pragma once

#include <string>
#include <string_view>

namespace quellan {

// A member name of the file in the form keys are matched in (letter case
// ignored, long s and Kelvin sign folded as well).
std::string FoldConfigKey(std::string_view k);

// Whether the folded name `f` is a key of the file, its classification keys included.
bool isKnownConfigKey(std::string_view f);

// The closest known key within two edits of `key`, or the empty text.
std::string suggestKey(std::string_view key);

}  // namespace quellan
