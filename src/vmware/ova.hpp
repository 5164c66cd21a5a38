// An index of a tar archive (an OVA) read in place: where each member's bytes lie in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvolin {

// Bounds on what an index reads: an OVA holds a descriptor, a manifest, a certificate
// and its disks, so these are far above any real one.
constexpr std::size_t kTarMaxMembers = 4096;
constexpr std::size_t kTarMaxPaxBytes = 65536;   // one pax extended header's data
constexpr std::size_t kTarMaxNameBytes = 4096;   // a member name, however it is written

// One regular file of the archive.
struct TarMember {
  std::string name;          // as the archive names it, without leading "./"s
  std::uint64_t offset = 0;  // of its first data byte in the archive file
  std::uint64_t size = 0;
};

struct TarIndex {
  std::vector<TarMember> members;  // the regular files, archive order
  // Empty when the whole archive was indexed; otherwise the operator's text (not a tar,
  // compressed, truncated, a bad header, a bound passed, a name held twice) and members
  // holds what came before it.
  std::string problem;
};

// Reads only the headers (ustar, with its name prefix; pax 'x' path and size, 'g' skipped;
// GNU 'L' long names and base-256 sizes), each checksum verified; never a member's data.
// Directories, links and devices are skipped; a member that ends past the end of the file,
// or one stored sparse (GNU tar --sparse), is a problem.
TarIndex indexTar(const std::string& archivePath);

// The member of that name; nullptr when the index has none.
const TarMember* findTarMember(const TarIndex& index, const std::string& name);

}  // namespace tarvolin
