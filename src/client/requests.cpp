// Placeholder until the future-based requests land.
#include "client/client.hpp"
namespace tervane {
void register_requests(ContextClass &) {}
} // namespace tervane
