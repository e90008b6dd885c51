// Start-up in its fixed order, from the start time to the event loop, with the exit
// status of every early end. Called once, by main.
#pragma once

namespace kv {

int runProcess(int argc, char** argv);

}  // namespace kv
