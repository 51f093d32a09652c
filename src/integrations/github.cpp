/*
 * Runs the `gh` program in a workspace and turns its JSON output into pull request, issue and CI
 * run records, and turns those records back into JSON. Each record type's `fields_of` tuple drives
 * both directions: `parse_list` reads every array element through it with every key required, and
 * `to_json` writes the members in tuple order. `get_github_info` makes three separate `gh` calls,
 * each through `fetch`, which yields an empty list whenever the run or the parse fails.
 * `read_github_info` first checks that the program can be found on the search path.
 */
#include "integrations/github.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/record_json.hpp"

namespace mirevolt {

// Each record's members as `gh --json` names them; read whole (every key required) and written
// in this order.
constexpr auto fields_of(const GitHubPr&) {
  // These key names must match the comma-separated `--json` lists passed in get_github_info; if a
  // key is not requested, every record lacks it, and that whole list comes back empty.
  return std::tuple{field("number", &GitHubPr::number),       field("title", &GitHubPr::title),
                    field("state", &GitHubPr::state),         field("author", &GitHubPr::author),
                    field("updatedAt", &GitHubPr::updatedAt), field("url", &GitHubPr::url)};
}
constexpr auto fields_of(const GitHubIssue&) {
  return std::tuple{
      field("number", &GitHubIssue::number),       field("title", &GitHubIssue::title),
      field("state", &GitHubIssue::state),         field("labels", &GitHubIssue::labels),
      field("updatedAt", &GitHubIssue::updatedAt), field("url", &GitHubIssue::url)};
}
constexpr auto fields_of(const GitHubCiRun&) {
  return std::tuple{field("databaseId", &GitHubCiRun::databaseId),
                    field("displayTitle", &GitHubCiRun::displayTitle),
                    field("status", &GitHubCiRun::status),
                    field("conclusion", &GitHubCiRun::conclusion), field("url", &GitHubCiRun::url)};
}

namespace {

// The output cap for one `gh` run is 8 MiB (8 shifted left by 20 bits, that is 8 × 1,048,576
// bytes), passed to run_process as max_output.
constexpr size_t kMaxGhOutput = 8u << 20;

template <class Record> bool read_record(const json& o, Record& r) {
  // A record is accepted only when every field in its tuple is present and readable, so one
  // missing key fails the record.
  return read_fields(o, r, fields_of(r), MissingKey::Fail).ok();
}

template <class Record> std::optional<std::vector<Record>> parse_list(std::string_view text) {
  auto parsed = parse_json(text);
  // Anything other than an array, such as unparsable text, an object or a plain value, gives none;
  // "[]" gives an empty vector, so callers can tell no records from unreadable text.
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Record> out;
  for (const auto& element : *parsed) {
    Record r;
    // One bad element discards the whole list: in a three-element array whose second element lacks
    // "url", the result is none, not a list of two.
    if (!element.is_object() || !read_record(element, r)) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

template <class Record>
std::vector<Record> fetch(std::string_view workspace, const std::vector<std::string>& args,
                          const GhOptions& options,
                          std::optional<std::vector<Record>> (*parse)(std::string_view)) {
  // A failed run (nonzero exit, timeout or invalid UTF-8) and unparsable output both become an
  // empty vector, which is why get_github_info never fails.
  auto out = run_gh(std::string(workspace), args, options);
  if (!out) return {};
  auto list = parse(*out);
  return list ? std::move(*list) : std::vector<Record>{};
}

} // namespace

std::optional<std::vector<GitHubPr>> parse_github_prs(std::string_view text) {
  return parse_list<GitHubPr>(text);
}
std::optional<std::vector<GitHubIssue>> parse_github_issues(std::string_view text) {
  return parse_list<GitHubIssue>(text);
}
std::optional<std::vector<GitHubCiRun>> parse_github_ci_runs(std::string_view text) {
  return parse_list<GitHubCiRun>(text);
}

ordered_json to_json(const GitHubPr& pr) {
  return fields_to_json(pr, fields_of(pr));
}
ordered_json to_json(const GitHubIssue& issue) {
  return fields_to_json(issue, fields_of(issue));
}
ordered_json to_json(const GitHubCiRun& run) {
  return fields_to_json(run, fields_of(run));
}
ordered_json to_json(const GitHubInfo& info) {
  return fields_to_json(info, std::tuple{field("prs", &GitHubInfo::prs),
                                         field("issues", &GitHubInfo::issues),
                                         field("ciRuns", &GitHubInfo::ciRuns)});
}

std::optional<std::string> run_gh(const std::string& cwd, const std::vector<std::string>& args,
                                  const GhOptions& options) {
  ProcessOptions po;
  // The program name comes first as argv[0], then the caller's arguments unchanged; for example,
  // "gh" with {"pr","list"} runs `gh pr list` in `cwd`.
  po.argv.push_back(options.program);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.cwd = cwd;
  po.timeout = options.timeout;
  po.max_output = kMaxGhOutput;
  ProcessResult r = run_process(po);
  // Output is dropped unless the process succeeded and its bytes are valid UTF-8, because the text
  // goes on to the JSON parser.
  if (!r.success() || !is_valid_utf8(r.out)) return std::nullopt;
  return std::move(r.out);
}

GitHubInfo get_github_info(std::string_view workspace, const GhOptions& options) {
  GitHubInfo info;
  // Pull requests and issues are capped at 10 each and CI runs at 5 by the `--limit` arguments;
  // the three calls run one after another, each bounded by options.timeout.
  info.prs = fetch<GitHubPr>(
      workspace,
      {"pr", "list", "--json", "number,title,state,author,updatedAt,url", "--limit", "10"}, options,
      parse_github_prs);
  info.issues = fetch<GitHubIssue>(
      workspace,
      {"issue", "list", "--json", "number,title,state,labels,updatedAt,url", "--limit", "10"},
      options, parse_github_issues);
  info.ciRuns = fetch<GitHubCiRun>(
      workspace,
      {"run", "list", "--json", "databaseId,displayTitle,status,conclusion,url", "--limit", "5"},
      options, parse_github_ci_runs);
  return info;
}

Result<GitHubInfo> read_github_info(std::string_view workspace, const GhOptions& options) {
  // Only the presence of options.program is checked. A program that is found but whose runs fail,
  // for example outside a repository, still gives success with empty lists.
  if (!find_on_path(options.program)) return failure("gh not found");
  return get_github_info(workspace, options);
}

} // namespace mirevolt
