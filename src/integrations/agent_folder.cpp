/*
 * Maps an agent name to its hidden folder in the home directory and opens that folder through
 * GIO's default handler for its file: URI. Only the three listed names are accepted, and every
 * failure comes back as text. The GLib objects and strings are freed on each path.
 */
#include "integrations/agent_folder.hpp"

#include "base/paths.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

namespace mirevolt {
namespace fs = std::filesystem;

Result<fs::path> agent_config_folder(std::string_view agent) {
  fs::path home = home_dir();
  if (home.empty())
    return failure("No home folder to find the " + std::string(agent) + " configuration in");
  // The match is exact, so "Claude" or "claude-code" falls through to the unknown-agent failure.
  for (std::string_view known : {"claude", "codex", "gemini"})
    if (agent == known) return home / ("." + std::string(agent));
  return failure("Unknown agent: " + std::string(agent));
}

Status open_agent_config_folder(std::string_view agent) {
  auto folder = agent_config_folder(agent);
  if (!folder) return failure(folder.error());
  struct stat st;
  // stat follows links, so a link to a directory counts as a folder.
  if (stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failure("Configuration folder not found: " + folder->string());
  // The folder's file: URI goes to the default handler of its content type (inode/directory).
  GFile* file = g_file_new_for_path(folder->c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (launched) return {};
  // A failed launch with no GError still gets a message.
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return failure("Failed to open " + folder->string() + ": " + text);
}

} // namespace mirevolt
