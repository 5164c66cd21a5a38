// Process entry of tarvolin-v2v: parse the command line and run one conversion.
#include "tarvolin/cli.hpp"

int main(int argc, char** argv) { return tarvolin::runMain(argc, argv); }
