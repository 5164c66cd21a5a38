// make-hive: writes a registry hive for the test guests, an empty one from the regf format
// filled with each .reg file in turn (hivexregedit --merge), for the shell builders.
//
//   make-hive OUT PREFIX FILE.reg...    PREFIX as hivexregedit's --prefix
#include <iostream>
#include <string>

#include "support/hive_fixture.hpp"
#include "support/test_support.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: make-hive OUT PREFIX FILE.reg...\n";
    return 2;
  }
  const std::string out = argv[1];
  const std::string prefix = argv[2];
  tarvolin::test::writeFile(out, tarvolin::test::emptyHive());
  std::string error;
  for (int i = 3; i < argc && error.empty(); ++i) {
    error = tarvolin::test::mergeIntoHive(out, tarvolin::test::readFile(argv[i]), prefix);
    if (!error.empty()) error = std::string(argv[i]) + ": " + error;
  }
  if (!error.empty()) {
    std::cerr << "make-hive: " << error << "\n";
    return 1;
  }
  return 0;
}
