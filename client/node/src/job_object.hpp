// Ties engine processes to the node's life.
#pragma once

namespace velnor::node {

// Windows builds put the node into a kill-on-close job object so that its
// engine children end with it; failing that they log
// "CreateJobObject failed; engines may outlive the node" or
// "Job object setup failed; engines may outlive the node".
// On Linux there is nothing to do here: each engine child asks the kernel
// for a parent-death signal when it is spawned, which gives the same
// guarantee without a process-wide object.
void setup_job_object();

}  // namespace velnor::node
