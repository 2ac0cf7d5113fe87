#pragma once
// Entry of the executable: picks the mode from the first argument.
namespace tarvo {

int host_main(int argc, char** argv);

}  // namespace tarvo
