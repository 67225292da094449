// The container, image and network commands of the double.
#include "commands.hpp"

#include "compose_file.hpp"
#include "templates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

namespace fake_docker {

// Every command ends by throwing Exit with an exit code, the text for stdout and the text for
// stderr, and this helper does the same. It therefore never returns, and callers rely on that: the
// code after a failed check may index words the check has just vouched for.
void die_unsupported(const Args& argv) {
  std::string words;
  for (size_t i = 0; i < argv.size(); ++i) words += (i ? " " : "") + argv[i];
  throw Exit{kUnsupported, "", "fake docker: unsupported arguments: " + words + "\n"};
}

// Starts from an explicit array, so no words give [] and not null. cmd_run keeps its full command
// line in the container this way.
Json args_json(const Args& argv) {
  Json out = Json::array();
  for (const auto& a : argv) out.push_back(a);
  return out;
}

namespace {

// Compares whole strings, so "app" does not find "app:latest". cmd_network uses the same
// membership test on the list of networks.
bool has_image(const Json& images, const std::string& img) {
  return std::find(images.begin(), images.end(), Json(img)) != images.end();
}

// The spec of `key` in a table, else the table's "default" (as `a.get(k) or default`).
const Json* spec_or_default(const Json& table, const char* list_key, const std::string& key) {
  // An entry that truthy() rejects falls through to the default just as a missing one does. The
  // pointer returned leads into the table, and nullptr means neither was usable; both callers turn
  // that into an empty object.
  const Json* spec = get(obj_or_empty(get(table, list_key)), key.c_str());
  if (truthy(spec)) return spec;
  const Json* d = get(table, "default");
  return truthy(d) ? d : nullptr;
}

}  // namespace

void cmd_version(Store&, const Args&) { throw Exit{0, "Docker version 24.0.7, build fake\n", ""}; }

// A template is not rendered here but looked up as a whole string, first in the scenario's "info"
// table and then among the built-in answers. One found in neither place is unsupported, however
// valid it may be.
void cmd_info(Store& store, const Args& argv) {
  if (argv.size() == 1) throw Exit{0, "Client:\n Version: 24.0.7 (fake)\nServer:\n Server Version: 24.0.7\n", ""};
  std::string tmpl;
  if (argv.size() == 3 && argv[1] == "--format") {
    tmpl = argv[2];
  } else if (argv.size() == 2 && starts_with(argv[1], "--format=")) {
    tmpl = argv[1].substr(9);
  } else {
    die_unsupported(argv);
  }
  // Keys must match to the character: "{{ .ServerVersion }}" with inner spaces is not found. The
  // values carry their own newline because a string answer is printed as it stands.
  static const std::map<std::string, std::string> kDefaults = {
      {"{{.ServerVersion}}", "24.0.7\n"},
      {"{{json .Runtimes}}",
       "{\"io.containerd.runc.v2\":{\"path\":\"runc\"},\"nvidia\":{\"path\":\"nvidia-container-runtime\"},"
       "\"runc\":{\"path\":\"runc\"}}\n"}};
  const Json& info = obj_or_empty(get(store.scenario(), "info"));
  Json spec;
  if (const Json* s = get(info, tmpl.c_str())) {
    spec = *s;
  } else if (const auto d = kDefaults.find(tmpl); d != kDefaults.end()) {
    spec = d->second;
  }
  if (spec.is_null()) die_unsupported(argv);
  // A plain string is short for success with that stdout; an object can also set the exit code and
  // stderr, with 0 when "exit" is absent.
  if (spec.is_string()) throw Exit{0, spec.get<std::string>(), ""};
  throw Exit{static_cast<int>(to_int(get(spec, "exit"), 0)), text_of(spec, "stdout"), text_of(spec, "stderr")};
}

void cmd_image(Store& store, const Args& argv) {
  if (argv.size() != 3 || argv[1] != "inspect") die_unsupported(argv);
  const std::string& img = argv[2];
  // Nothing is changed here, so peek is enough and no Locked is taken.
  const Json st = store.peek();
  if (has_image(st["images"], img)) {
    // The id is the hash of the name asked for, so it stays the same from call to call, but two
    // tags of one image show different ids.
    const Json obj = Json::array({{{"Id", "sha256:" + sha256_hex(img)}, {"RepoTags", Json::array({img})}}});
    throw Exit{0, dumps_indent(obj, 4) + "\n", ""};
  }
  // The empty array still goes to stdout, so a caller that parses the output gets valid JSON along
  // with exit code 1.
  throw Exit{1, "[]\n", "Error: No such image: " + img + "\n"};
}

void cmd_tag(Store& store, const Args& argv) {
  if (argv.size() != 3) die_unsupported(argv);
  const std::string& src = argv[1];
  const std::string& dst = argv[2];
  {
    // The search for the source and the adding of the new name share one Locked, so both work on
    // the same state. The tag becomes one more entry in the list, with no link to its source.
    Store::Locked st(store);
    if (!has_image((*st)["images"], src)) {
      throw Exit{1, "", "Error response from daemon: No such image: " + src + "\n"};
    }
    if (add_unique((*st)["images"], dst)) st.save();
  }
  throw Exit{0, "", ""};
}

void cmd_build(Store& store, const Args& words) {
  // build [--force-rm] -f DF -t IMG [--build-arg K=V]... CTX
  Args argv = words;
  // Dropping the optional flag first puts the other words at fixed positions. It has to happen
  // before df, img and ctx are bound, because erase shifts the elements those references would
  // point to.
  if (argv.size() > 1 && argv[1] == "--force-rm") argv.erase(argv.begin() + 1);
  if (argv.size() < 6 || argv[1] != "-f" || argv[3] != "-t") die_unsupported(argv);
  const std::string& df = argv[2];
  const std::string& img = argv[4];
  const std::string& ctx = argv.back();
  // Six words are fixed: build, -f, DF, -t, IMG and CTX. With "build -f D -t a:1 --build-arg K=V
  // ." there are 8, so nargs is 2, the loop checks only i = 5, and ctx is word 7.
  const size_t nargs = argv.size() - 6;
  if (nargs % 2 != 0 || starts_with(ctx, "-")) die_unsupported(argv);
  for (size_t i = 5; i < 5 + nargs; i += 2) {
    // The form without a value, which docker fills from the environment, is refused.
    if (argv[i] != "--build-arg" || argv[i + 1].find('=') == std::string::npos) die_unsupported(argv);
  }
  // The context and the Dockerfile are checked on the real disk before the scenario is read, so a
  // missing one fails the build even where the scenario scripts a success.
  if (!is_dir(ctx)) throw Exit{1, "", "ERROR: unable to prepare context: path \"" + ctx + "\" not found\n"};
  if (!is_file(df)) {
    throw Exit{1, "", "ERROR: failed to solve: failed to read dockerfile: open " + df + ": no such file or directory\n"};
  }
  const Json& sc = obj_or_empty(get(store.scenario(), "build"));
  const Json* found = spec_or_default(sc, "images", img);
  const Json spec = found ? *found : Json::object();
  const int code = static_cast<int>(to_int(get(spec, "exit"), 0));
  std::string out = text_of(spec, "stdout");
  // The made-up progress text appears only if the scenario has no "stdout" at all; an explicit
  // empty string stays empty.
  if (code == 0 && out.empty() && get(spec, "stdout") == nullptr) {
    out = "#1 [internal] load build definition from " + basename(df) + "\n#9 naming to docker.io/" + img + " done\n";
  }
  // A successful build records its image unless "add_image" is present and false, which gives a
  // build that reports success yet leaves no image behind. A failed build records nothing.
  const Json* add = get(spec, "add_image");
  if (code == 0 && (add == nullptr || truthy(add))) {
    Store::Locked st(store);
    if (add_unique((*st)["images"], img)) st.save();
  }
  throw Exit{code, out, text_of(spec, "stderr")};
}

// Finds one container, renders it and moves its state on under a single Locked, so that no two
// readers are given the same step of the script by accident. Any wait comes after that.
void cmd_inspect(Store& store, const Args& argv) {
  std::optional<std::string> tmpl;
  std::vector<std::string> names;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // A flag that lacks its value as the last word fails this test and ends up as unsupported
    // further down. If the format is given twice, the last one counts.
    if ((w == "--format" || w == "-f") && i + 1 < argv.size()) {
      tmpl = argv[++i];
    } else if (starts_with(w, "--format=")) {
      tmpl = w.substr(9);
    } else if (w == "--type" && i + 1 < argv.size() && argv[i + 1] == "container") {
      ++i;  // every object the double knows is a container
    } else if (starts_with(w, "-")) {
      die_unsupported(argv);
    } else {
      names.push_back(w);
    }
  }
  if (names.size() != 1) die_unsupported(argv);
  const std::string& name = names[0];
  std::string text;
  double hold = 0;
  {
    Store::Locked st(store);
    Json& containers = (*st)["containers"];
    // An exact name wins, since the loop below runs only while nothing is found. It stops at the
    // first id that fits, so a beginning shared by several ids picks the first in the container
    // table's order.
    auto it = containers.find(name);
    // As docker does, a word that names no container may be the beginning of
    // one container's id.
    for (auto c = containers.begin(); it == containers.end() && c != containers.end(); ++c) {
      const Json* id = get(*c, "id");
      if (id != nullptr && id->is_string() && starts_with(id->get<std::string>(), name)) it = c;
    }
    if (it == containers.end()) throw Exit{1, "", "Error: No such object: " + name + "\n"};
    const std::string found = it.key();
    Json& c = *it;
    // Built before advance_state, so this caller sees the current state and the next one sees what
    // follows.
    const Json obj = container_object(found, c);
    if (!tmpl) {
      text = dumps_indent(Json::array({obj}), 4);
    } else {
      const auto rendered = render_template(*tmpl, obj);
      // Throws before the state moves on, so a refused template does not use up a step.
      if (!rendered) die_unsupported(argv);
      text = *rendered;
    }
    // The state moves on with each read of it; a read of the labels or the
    // image alone is no look at the state.
    const bool reads_state =
        !tmpl || tmpl->find(".State") != std::string::npos || tmpl->find(".RestartCount") != std::string::npos;
    // With three states the last index is 2, and "hold_last" applies once "pos" is 2. This must be
    // read before advance_state touches the position. The cast to signed makes an empty list give
    // -1 and not a huge number.
    const long long last = static_cast<long long>(c["states"].size()) - 1;
    if (reads_state && to_int(get(c, "pos")) == last) hold = to_float(get(c, "hold_last"), 0);
    if (reads_state) {
      advance_state(c);
      st.save();
    }
  }
  // Sleeps after the block has released the store, so other commands can go on during the wait.
  if (hold != 0) sleep_for(hold);
  throw Exit{0, text + "\n", ""};
}

void cmd_rm(Store& store, const Args& argv) {
  if (argv.size() != 3 || argv[1] != "-f") die_unsupported(argv);
  const std::string& word = argv[2];
  std::string name = word;
  {
    Store::Locked st(store);
    Json& containers = (*st)["containers"];
    // A container's full id names it as well as its name does.
    for (auto it = containers.begin(); it != containers.end() && !containers.contains(name); ++it) {
      // Only the full id counts here, whereas inspect accepts its beginning. Once name has become
      // an existing key, the loop condition ends the search.
      if (const Json* id = get(*it, "id"); id != nullptr && id->is_string() && *id == name) name = it.key();
    }
    // docker's rm -f says so but still exits 0 for a missing container.
    if (!containers.contains(name)) throw Exit{0, "", "Error: No such container: " + word + "\n"};
    containers.erase(name);
    // Takes the resolved name and not the word given, because cmd_run files the server's pid under
    // the container's name.
    kill_server(*st, name);
    st.save();
  }
  // Echoes the word as the caller wrote it, even when that was an id.
  throw Exit{0, word + "\n", ""};
}

// Serves both commands, with argv[0] telling them apart. It takes exactly one container, by name
// only.
void cmd_start_stop(Store& store, const Args& argv) {
  if (argv.size() != 2 || starts_with(argv[1], "-")) die_unsupported(argv);
  const std::string& name = argv[1];
  {
    Store::Locked st(store);
    Json& containers = (*st)["containers"];
    if (!containers.contains(name)) throw Exit{1, "", "Error response from daemon: No such container: " + name + "\n"};
    // Hands over a list with a single state, "running" for start and "exited" otherwise.
    set_states(containers[name], Json::array({argv[0] == "start" ? "running" : "exited"}));
    if (argv[0] == "stop") kill_server(*st, name);
    st.save();
  }
  throw Exit{0, name + "\n", ""};
}

namespace {

// The first --name wins; nullopt tells cmd_run to make a name up.
std::optional<std::string> run_name(const Args& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--name" && i + 1 < words.size()) return words[i + 1];
    if (starts_with(words[i], "--name=")) return words[i].substr(7);
  }
  return std::nullopt;
}

// Uses the first published port and ignores later ones. 0 stands for none, which cmd_run refuses
// when a health server needs a port.
int published_port(const Args& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if ((words[i] == "-p" || words[i] == "--publish") && i + 1 < words.size()) return host_port_from_mapping(words[i + 1]);
    if (starts_with(words[i], "--publish=")) return host_port_from_mapping(words[i].substr(10));
  }
  return 0;
}

}  // namespace

// Works in a fixed order: a scripted refusal, then the name conflict and the new record under one
// Locked, then the health server if the scenario has an "http" object. The id is printed only when
// all of that has succeeded.
void cmd_run(Store& store, const Args& argv) {
  if (argv.size() < 3 || argv[1] != "-d") die_unsupported(argv);
  const Args words(argv.begin() + 2, argv.end());
  // A container without a name gets "fake_" and 12 hex digits. That fallback is computed even when
  // a name is given, since value_or evaluates its argument first.
  const std::string name = run_name(words).value_or("fake_" + random_hex(32).substr(0, 12));
  const Json& sc = obj_or_empty(get(store.scenario(), "run"));
  const Json* found = spec_or_default(sc, "containers", name);
  const Json spec = found ? *found : Json::object();
  const int refused = static_cast<int>(to_int(get(spec, "exit"), 0));
  // Leaves before the store is touched, so a refused run creates no container and its name stays
  // free.
  if (refused != 0) throw Exit{refused, text_of(spec, "stdout"), text_of(spec, "stderr")};
  std::string id;
  {
    Store::Locked st(store);
    Json& containers = (*st)["containers"];
    // The old container's state does not matter: an exited one blocks its name until rm takes it
    // away.
    if (const auto old = containers.find(name); old != containers.end()) {
      throw Exit{kUnsupported, "",
                 "docker: Error response from daemon: Conflict. The container name \"/" + name +
                     "\" is already in use by container \"" + py_str((*old)["id"]) +
                     "\". You have to remove (or rename) that container to be able to reuse that name.\n"
                     "See 'docker run --help'.\n"};
    }
    // The spec is passed on only if it scripts states; otherwise new_container gets a null.
    Json c = new_container(truthy(get(spec, "states")) ? spec : Json(), args_json(argv), "");
    const Json* health = get(spec, "health");
    // A lone string such as "healthy" becomes a list of one, the same shape as a scripted
    // sequence.
    if (truthy(health)) c["health"] = health->is_string() ? Json::array({*health}) : *health;
    // Copied out before the move below empties c; it is what the command prints at the end.
    id = c["id"].get<std::string>();
    containers[name] = std::move(c);
    st.save();
  }
  const Json* http = get(spec, "http");
  if (http != nullptr && http->is_object()) {
    const Json* port_v = get(*http, "port");
    // A port in the scenario takes precedence over the one published on the command line.
    const int port = truthy(port_v) ? static_cast<int>(to_int(port_v)) : published_port(words);
    if (port == 0) throw Exit{kUnsupported, "", "fake docker: run health server for " + name + " needs a port\n"};
    std::string error;
    // Runs with no Locked held, after the container has been saved. Failure is reported through
    // error, not through the pid.
    const long long pid = start_health_server(*http, port, store.dir(), name, error);
    if (!error.empty()) {
      leave_created(store, name);
      {
        // Takes back the record saved above, so that a failed start leaves no container and the
        // name can be used again.
        Store::Locked st(store);
        (*st)["containers"].erase(name);
        st.save();
      }
      throw Exit{kUnsupported, "", "docker: Error response from daemon: " + error + ".\n"};
    }
    // The first Locked ended with its block, so a new one is needed to file the pid under the name
    // that rm and stop later pass to kill_server.
    Store::Locked st(store);
    (*st)["servers"][name] = pid;
    st.save();
  }
  throw Exit{0, id + "\n", ""};
}

void cmd_network(Store& store, const Args& argv) {
  if (argv.size() != 3 || argv[1] != "inspect") die_unsupported(argv);
  const std::string& name = argv[2];
  const Json st = store.peek();
  if (has_image(st["networks"], name)) {
    // As with images, the id is the hash of the name and so repeats on each call, here without the
    // "sha256:" prefix.
    const Json obj = Json::array({{{"Name", name}, {"Id", sha256_hex(name)}, {"Driver", "bridge"}}});
    throw Exit{0, dumps_indent(obj, 4) + "\n", ""};
  }
  throw Exit{1, "[]\n", "Error response from daemon: network " + name + " not found\n"};
}

namespace {

// Whether one --filter word holds for the container; nothing for a key docker ps has no filter of here.
std::optional<bool> ps_filter_matches(const std::string& name, const Json& c, const std::string& flt) {
  // Only the first "=" splits key from value. "label=app=web" gives key "label" and value
  // "app=web", which is split again into "app" and "web". Without any "=", the whole word is the
  // key and the value is empty.
  const size_t eq = flt.find('=');
  const std::string key = flt.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : flt.substr(eq + 1);
  if (key == "label") {
    const size_t leq = value.find('=');
    const std::string lkey = value.substr(0, leq);
    const Json& labels = obj_or_empty(get(c, "labels"));
    const Json* have = get(labels, lkey.c_str());
    if (have == nullptr) return false;
    // A bare label key asks only that the label exists. With a value, the stored label must be a
    // JSON string equal to it; a number 1 does not match "1".
    return leq == std::string::npos || *have == Json(value.substr(leq + 1));
  }
  // Any part of the name will do: "name=web" finds "my-web-1", and an empty value finds every
  // container.
  if (key == "name") return name.find(value) != std::string::npos;
  if (key == "id") {
    // The beginning of the id, as docker matches it.
    const Json* id = get(c, "id");
    return id != nullptr && starts_with(py_str(*id), value);
  }
  if (key == "status") return current_status(c) == value;
  return std::nullopt;
}

}  // namespace

// docker ps [-a] [--filter K=V]... [--format T | -q] [--no-trunc]: as docker does, every label filter
// must hold, and of the filters of another key one; without -a only running containers.
void cmd_ps(Store& store, const Args& argv) {
  bool every = false, quiet = false, no_trunc = false;
  std::string tmpl;
  std::vector<std::string> filters;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "-a" || w == "--all") {
      every = true;
    } else if (w == "-q" || w == "--quiet") {
      quiet = true;
    } else if (w == "--no-trunc") {
      no_trunc = true;
    } else if ((w == "--filter" || w == "-f" || w == "--format") && i + 1 < argv.size()) {
      // In this command -f is short for --filter, while in cmd_inspect it means --format.
      if (w == "--format") {
        tmpl = argv[i + 1];
      } else {
        filters.push_back(argv[i + 1]);
      }
      ++i;
    } else if (starts_with(w, "--filter=")) {
      filters.push_back(w.substr(9));
    } else if (starts_with(w, "--format=")) {
      tmpl = w.substr(9);
    } else {
      die_unsupported(argv);
    }
  }
  // Listing works on a peek and saves nothing, so unlike inspect it does not move a container on
  // to its next state.
  const Json st = store.peek();
  std::string out;
  const Json& containers = st["containers"];
  for (auto it = containers.begin(); it != containers.end(); ++it) {
    const std::string& name = it.key();
    const Json& c = it.value();
    const std::string state = current_status(c);
    if (!every && state != "running") continue;
    // Collects the verdicts per key. With label=a, label=b, name=x and name=y, a container passes
    // if it has both labels and either name. With no filters the list stays empty and it passes.
    std::vector<std::pair<std::string, std::vector<bool>>> by_key;
    for (const auto& flt : filters) {
      const auto hit = ps_filter_matches(name, c, flt);
      if (!hit) die_unsupported(argv);
      const std::string key = flt.substr(0, flt.find('='));
      auto slot = std::find_if(by_key.begin(), by_key.end(), [&](const auto& p) { return p.first == key; });
      // insert may reallocate the vector, so slot takes the iterator it returns.
      if (slot == by_key.end()) slot = by_key.insert(by_key.end(), {key, {}});
      slot->second.push_back(*hit);
    }
    bool pass = true;
    for (const auto& [key, hits] : by_key) {
      const bool all = std::all_of(hits.begin(), hits.end(), [](bool b) { return b; });
      const bool any = std::any_of(hits.begin(), hits.end(), [](bool b) { return b; });
      if (!(key == "label" ? all : any)) pass = false;
    }
    if (!pass) continue;
    const std::string full_id = py_str(c["id"]);
    const std::string cid = no_trunc ? full_id : full_id.substr(0, 12);
    // With -q the id alone is printed, and a --format given as well has no effect.
    if (quiet) {
      out += cid + "\n";
      continue;
    }
    std::vector<std::pair<std::string, std::string>> labels;
    const Json& lab = obj_or_empty(get(c, "labels"));
    for (auto l = lab.begin(); l != lab.end(); ++l) labels.emplace_back(l.key(), py_str(l.value()));
    // Sorting gives the joined text a steady order, such as "a=1,b=2", whatever order the labels
    // are stored in.
    std::sort(labels.begin(), labels.end());
    std::string joined;
    for (size_t k = 0; k < labels.size(); ++k) joined += (k ? "," : "") + labels[k].first + "=" + labels[k].second;
    const Json row = {{"ID", cid}, {"Names", name}, {"Image", c["image"]}, {"State", state}, {"Labels", joined}};
    // An empty --format counts as none and gets the default columns. Templates can draw only on
    // the fields put into row.
    const auto text = render_template(tmpl.empty() ? "{{.ID}} {{.Image}} {{.State}} {{.Names}}" : tmpl, row);
    if (!text) die_unsupported(argv);
    out += *text + "\n";
  }
  throw Exit{0, out, ""};
}

namespace {

// Reads fd to its end (or `limit` bytes when >= 0): the byte count and the sha256 hex.
std::pair<long long, std::string> read_counted(int fd, long long limit) {
  Sha256 h;
  long long count = 0;
  // One buffer of 1 MiB is reused, so an image archive of any size is hashed without being held in
  // memory.
  std::vector<char> buf(1 << 20);
  while (limit < 0 || count < limit) {
    // Each request is cut to what the limit leaves. For a limit of 1500000 and full reads, that is
    // 1048576 bytes and then 451424. A limit of 0 never enters the loop.
    const size_t want = limit < 0 ? buf.size() : static_cast<size_t>(std::min<long long>(1 << 20, limit - count));
    const ssize_t n = ::read(fd, buf.data(), want);
    // A signal that interrupts the read must not pass for the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    count += n;
  }
  return {count, h.hex()};
}

}  // namespace

void cmd_load(Store& store, const Args& argv) {
  const Json& sc = obj_or_empty(get(store.scenario(), "load"));
  const Json* limit_v = get(sc, "read_bytes");
  // -1 means read to the end. A "read_bytes" in the scenario stops earlier and leaves the rest of
  // the input unread.
  const long long limit = limit_v == nullptr || limit_v->is_null() ? -1 : to_int(limit_v);
  std::string source;
  std::pair<long long, std::string> read;
  if (argv.size() == 1) {
    source = "stdin";
    read = read_counted(0, limit);
  } else if (argv.size() == 3 && argv[1] == "-i") {
    if (!is_file(argv[2])) throw Exit{1, "", "open " + argv[2] + ": no such file or directory\n"};
    source = argv[2];
    const int fd = ::open(argv[2].c_str(), O_RDONLY | O_CLOEXEC);
    read = read_counted(fd, limit);
    if (fd >= 0) ::close(fd);
  } else {
    die_unsupported(argv);
  }
  {
    // The load is logged whatever exit code the scenario sets. The input was read beforehand, so a
    // slow pipe does not keep the store locked.
    Store::Locked st(store);
    if (!st->contains("loads")) (*st)["loads"] = Json::array();
    (*st)["loads"].push_back({{"source", source}, {"bytes", read.first}, {"sha256", read.second}});
    st.save();
  }
  const int code = static_cast<int>(to_int(get(sc, "exit"), 0));
  const Json* images = get(sc, "images");
  std::string out;
  if (images != nullptr && images->is_array()) {
    for (const auto& img : *images) out += "Loaded image: " + py_str(img) + "\n";
  }
  if (code == 0) {
    Store::Locked st(store);
    if (images != nullptr && images->is_array()) {
      for (const auto& img : *images) {
        // Looks at the live list for each image, so a name that the scenario repeats is added
        // once.
        if (!has_image((*st)["images"], py_str(img))) (*st)["images"].push_back(img);
      }
    }
    st.save();
  }
  // A scripted stdout replaces the "Loaded image" lines, but an empty one does not, unlike in
  // cmd_build.
  const std::string text = text_of(sc, "stdout");
  throw Exit{code, text.empty() ? out : text, text_of(sc, "stderr")};
}

}  // namespace fake_docker
