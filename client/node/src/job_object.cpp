#include "job_object.hpp"

namespace velnor::node {

void setup_job_object() {}

}  // namespace velnor::node
