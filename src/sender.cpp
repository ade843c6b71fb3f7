// PLACEHOLDER until the shipper lands.
#include "sender.h"
namespace quellan {
void SendBatches(std::stop_token, SendOptions) {}
std::string displayEndpoint(std::string_view e) { return std::string(e); }
bool stringsEmpty(std::string_view s) { return s.find_first_not_of(" \t\r\n") == s.npos; }
}  // namespace quellan
