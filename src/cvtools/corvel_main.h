// Entry point and run sequence of the media conversion tool.
#pragma once

// Runs the whole program and returns its exit status.
int corvel_main(int argc, char** argv);
