/*
 * Builds a cpio archive in memory with libarchive, writing zero-filled regular files through the
 * chosen compression filter and returning the bytes as a string.
 */
#include "cpio_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace tarvolin {
namespace test {

std::string makeCpio(const std::vector<std::pair<std::string, std::size_t>>& files,
                     CpioFilter filter) {
  archive* a = archive_write_new();
  archive_write_set_format_cpio_newc(a);
  switch (filter) {
    case CpioFilter::kGzip: archive_write_add_filter_gzip(a); break;
    case CpioFilter::kZstd: archive_write_add_filter_zstd(a); break;
    case CpioFilter::kXz: archive_write_add_filter_xz(a); break;
    case CpioFilter::kLz4: archive_write_add_filter_lz4(a); break;
    case CpioFilter::kNone: break;
  }
  // A block size of 0 turns off blocking, so the output is not padded to full blocks.
  archive_write_set_bytes_per_block(a, 0);
  // The finished archive has to fit into these 8 MiB.
  std::vector<char> buffer(8 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& file : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, file.first.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(file.second));
    archive_write_header(a, e);
    const std::string data(file.second, '\0');
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the trailer and flushes the filter, which still advances used, so the result is
  // copied only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace test
}  // namespace tarvolin
