// Phony Windows guests for the end-to-end cases: their VM folders, built by
// tests/support/vms/make-windows-vm.sh from the disks the e2e_windows_assets fixture made,
// and what a converted image's NTFS volume holds, read without an appliance.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvolin {
namespace test {

// Runs the builder for `variant` ("server2019", "win10", "xp", "win7", "win7-hibernated")
// into `dir` (replaced). Throws std::runtime_error with the builder's output when it fails.
void makeWindowsFolder(const std::string& dir, const std::string& name, const std::string& mac,
                       const std::string& variant);

// The files `paths` (below the volume's root, '/' separators, as the guest spells them) of
// the NTFS partition of `image` (qcow2 or vmdk), read with qemu-img, sfdisk and ntfscat
// through raw copies in `scratchDir` (removed again); each copied to `outDir`/<base name>.
// A file that is not there is missing from the result. Throws when a tool fails.
std::map<std::string, std::string> ntfsFiles(const std::string& image, const std::string& format,
                                             const std::vector<std::string>& paths,
                                             const std::string& scratchDir,
                                             const std::string& outDir);

// The console text with stamps dropped and every run of white space (line ends too) made one
// space, so that a wrapped sentence reads as one.
std::string flatText(const std::string& text);

}  // namespace test
}  // namespace tarvolin
