/*
 * Lists the files in each project's "memory" directory under home/.claude/projects and turns each
 * record into ordered JSON. get_memory_files walks the project directories, then each one's
 * "memory" directory, and records each file's name, full path, size in whole KiB and project name.
 * to_json writes those four fields under fixed keys through fields_to_json. Any directory that
 * cannot be opened or read is skipped rather than reported.
 */
#include "integrations/memory_files.hpp"

#include "base/paths.hpp"
#include "base/record_json.hpp"

#include <filesystem>

namespace mirevolt {
namespace fs = std::filesystem;

ordered_json to_json(const MemoryFileInfo& file) {
  static constexpr auto kFields = std::tuple{
      field("name", &MemoryFileInfo::name), field("path", &MemoryFileInfo::path),
      field("sizeKb", &MemoryFileInfo::sizeKb), field("project", &MemoryFileInfo::project)};
  return fields_to_json(file, kFields);
}

std::vector<MemoryFileInfo> get_memory_files() {
  std::vector<MemoryFileInfo> out;
  std::error_code ec;
  // If the projects root cannot be opened, ec stays set, the loop never runs and the list comes
  // back empty.
  fs::directory_iterator projects(home_dir() / ".claude" / "projects", ec), end;
  for (; !ec && projects != end; projects.increment(ec)) {
    std::error_code ec2;
    // symlink_status does not follow links, so a link to a directory is not taken as a project.
    if (projects->symlink_status(ec2).type() != fs::file_type::directory) continue;
    std::string project = utf8_lossy(projects->path().filename().string());
    fs::directory_iterator files(projects->path() / "memory", ec2);
    for (; !ec2 && files != end; files.increment(ec2)) {
      std::error_code ec3;
      if (!files->is_regular_file(ec3)) continue; // links followed here
      // The size is rounded down to whole KiB: 1023 bytes gives 0 and 2048 gives 2. A failed size
      // read also gives 0.
      uintmax_t size = files->file_size(ec3);
      out.push_back({utf8_lossy(files->path().filename().string()),
                     utf8_lossy(files->path().string()), ec3 ? 0 : size / 1024, project});
    }
  }
  return out;
}

} // namespace mirevolt
