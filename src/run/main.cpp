// Process entry of tarvolin-v2v: parse the command line and run one conversion.
#include "run/cli.hpp"

int main(int argc, char** argv) { return tarvolin::runMain(argc, argv); }
