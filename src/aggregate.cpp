// PLACEHOLDER until the aggregator lands.
#include "aggregate.h"
namespace quellan {
void Aggregate(std::stop_token, AggregateOptions) {}
}  // namespace quellan
