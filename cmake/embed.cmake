# Turns the dashboard page into a C++ source file holding it as a string.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
math(EXPR n "${hex_len} / 2")
file(WRITE ${OUT} "// Generated from dashboard_page.html at build time.\n#include <cstddef>\nnamespace quellan {\nextern const char kDashboardPage[] = {${bytes} '\\0'};\nextern const std::size_t kDashboardPageSize = ${n};\n}\n")
