// docker compose -f FILE ...: config --images, up -d, stop, rm -f, pull,
// ps -a -q and ps --format json over the services of the file, as compose v2 names them.
#include "commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compose_file.hpp"

namespace fake_docker {

namespace {

const Json& compose_service_spec(Store& store, const std::string& svc) {
  const Json& sc = obj_or_empty(get(store.scenario(), "compose"));
  const Json* spec = get(obj_or_empty(get(sc, "services")), svc.c_str());
  if (truthy(spec)) return *spec;
  return obj_or_empty(get(sc, "default"));
}

struct Target {
  ComposeService info;
  std::string name;  // container_name, else <project>-<service>-1
};

Target compose_target(const std::string& path, const std::string& svc) {
  const std::string text = read_compose(path);
  const ComposeServices services = compose_services(text);
  const ComposeService* info = find_service(services, svc);
  if (info == nullptr) throw Exit{1, "", "no such service: " + svc + "\n"};
  return {*info, info->container_name ? *info->container_name : compose_project_name(path, text) + "-" + svc + "-1"};
}

// As compose v2 labels a container: its project, its service and the files
// it was given (one here), each made absolute.
Json compose_labels(const std::string& path, const std::string& svc) {
  const std::string file = abspath(path);
  return {{"com.docker.compose.project", compose_project_name(path, read_compose(path))},
          {"com.docker.compose.project.config_files", file},
          {"com.docker.compose.project.working_dir", dirname(file)},
          {"com.docker.compose.service", svc},
          {"com.docker.compose.container-number", "1"},
          {"com.docker.compose.oneoff", "False"}};
}

// The service's containers as compose finds them, by the project's and the
// service's labels only: a container of the service's name without them
// (another program's docker run) is none of compose's.
std::vector<std::string> compose_containers(const Json& st, const std::string& path, const std::string& svc) {
  const Json labels = compose_labels(path, svc);
  std::vector<std::string> found;
  const Json& containers = st["containers"];
  for (auto it = containers.begin(); it != containers.end(); ++it) {
    const Json& cl = obj_or_empty(get(it.value(), "labels"));
    const Json* project = get(cl, "com.docker.compose.project");
    const Json* service = get(cl, "com.docker.compose.service");
    if (project != nullptr && *project == labels["com.docker.compose.project"] && service != nullptr &&
        *service == Json(svc)) {
      found.push_back(it.key());
    }
  }
  return found;
}

// compose takes a container of the name for the service's own only when its
// labels say so: one that another project or service made, or that compose
// did not make at all, keeps the name, and the daemon refuses the create.
void refuse_anothers_name(Store& store, const std::string& path, const std::string& svc, const std::string& name) {
  const Json st = store.peek();
  const auto old = st["containers"].find(name);
  if (old == st["containers"].end()) return;
  const Json ours = compose_labels(path, svc);
  const Json& cl = obj_or_empty(get(*old, "labels"));
  for (const char* key : {"com.docker.compose.project", "com.docker.compose.service"}) {
    const Json* have = get(cl, key);
    if (have == nullptr || *have != ours[key]) {
      throw Exit{1, "",
                 "Error response from daemon: Conflict. The container name \"/" + name +
                     "\" is already in use by container \"" + py_str((*old)["id"]) +
                     "\". You have to remove (or rename) that container to be able to reuse that name.\n"};
    }
  }
}

void keep_id(const Json& containers, const std::string& name, Json& c) {
  if (const auto old = containers.find(name); old != containers.end()) c["id"] = (*old)["id"];
}

[[noreturn]] void compose_up(Store& store, const std::string& path, const std::string& svc) {
  const Target target = compose_target(path, svc);
  const std::string& name = target.name;
  refuse_anothers_name(store, path, svc, name);
  const std::string image = target.info.image.value_or("");
  const Json& spec = compose_service_spec(store, svc);
  const Json& up = obj_or_empty(get(spec, "up"));
  const int up_exit = static_cast<int>(to_int(get(up, "exit"), 0));
  if (up_exit != 0) {
    // compose creates the container before it starts it: a start that
    // fails (a taken port, a missing runtime) leaves it "created".
    const Json* created = get(up, "created");
    if (created == nullptr || truthy(created)) {
      Store::Locked st(store);
      Json c = new_container({{"states", Json::array({"created"})}, {"labels", compose_labels(path, svc)}}, nullptr,
                             image);
      keep_id((*st)["containers"], name, c);
      (*st)["containers"][name] = std::move(c);
      st.save();
    }
    throw Exit{up_exit, text_of(up, "stdout"), text_of(up, "stderr")};
  }
  Json labels = target.info.labels;
  for (const Json& more : {obj_or_empty(get(spec, "labels")), compose_labels(path, svc)}) {
    for (auto it = more.begin(); it != more.end(); ++it) labels[it.key()] = it.value();
  }
  const Json* states = get(spec, "states");
  const Json* health = get(spec, "health");
  const Json* exit_code = get(spec, "exit_code");
  const Json* hold_last = get(spec, "hold_last");
  const Json cspec = {{"states", truthy(states) ? *states : Json::array({"running"})},
                      {"health", health ? *health : Json()},
                      {"exit_code", exit_code ? *exit_code : Json(0)},
                      {"hold_last", hold_last ? *hold_last : Json(0)},
                      {"labels", labels}};
  Json old_pid;
  bool old_pid_killed = false;
  {
    Store::Locked st(store);
    if (const Json* p = get((*st)["servers"], name.c_str())) old_pid = *p;
    old_pid_killed = kill_server(*st, name);
    // compose recreates the project's container of the service as this
    // file's, whatever file made it and whatever its name.
    for (const auto& other : compose_containers(*st, path, svc)) {
      if (other == name) continue;
      kill_server(*st, other);
      (*st)["containers"].erase(other);
    }
    Json c = new_container(cspec, nullptr, image);
    keep_id((*st)["containers"], name, c);
    (*st)["containers"][name] = std::move(c);
    st.save();
  }
  if (old_pid_killed) {
    // The earlier server lets go of the port once it is gone.
    const double deadline = now() + 30;
    while (is_fake_server(to_int(&old_pid)) && now() < deadline) sleep_for(0.02);
  }
  const Json* http = get(spec, "http");
  if (http != nullptr && http->is_object()) {
    const Json* port_v = get(*http, "port");
    int port = truthy(port_v) ? static_cast<int>(to_int(port_v)) : 0;
    if (port == 0) {
      for (const auto& m : target.info.ports) {
        port = host_port_from_mapping(m);
        if (port != 0) break;
      }
    }
    if (port == 0) throw Exit{kUnsupported, "", "fake docker: no host port for service " + svc + "\n"};
    std::string error;
    const long long pid = start_health_server(*http, port, store.dir(), name, error);
    if (!error.empty()) {
      leave_created(store, name);
      throw Exit{1, "", "Error response from daemon: driver failed programming external connectivity on endpoint " +
                            name + ": " + error + "\n"};
    }
    Store::Locked st(store);
    (*st)["servers"][name] = pid;
    st.save();
  }
  const std::string err = text_of(up, "stderr");
  throw Exit{0, text_of(up, "stdout"), err.empty() ? " Container " + name + "  Started\n" : err};
}

}  // namespace

void cmd_compose(Store& store, const Args& argv) {
  if (argv.size() >= 2 && argv[1] == "version") throw Exit{0, "Docker Compose version v2.24.0 (fake)\n", ""};
  if (argv.size() < 4 || argv[1] != "-f") die_unsupported(argv);
  const std::string& path = argv[2];
  const Args words(argv.begin() + 3, argv.end());
  if (words == Args{"config", "--images"}) {
    // v2 names the image of a service with `build:` and no `image:` <project>-<service>.
    const std::string text = read_compose(path);
    std::vector<std::string> seen;
    for (const auto& [svc, info] : compose_services(text)) {
      std::string image = info.image.value_or("");
      if (image.empty() && info.build) image = compose_project_name(path, text) + "-" + svc;
      if (!image.empty() && std::find(seen.begin(), seen.end(), image) == seen.end()) seen.push_back(image);
    }
    std::string out;
    for (const auto& i : seen) out += i + "\n";
    throw Exit{0, out, ""};
  }
  if (words.size() == 3 && words[0] == "up" && words[1] == "-d") compose_up(store, path, words[2]);
  if (words.size() == 2 && words[0] == "stop") {
    const std::string& svc = words[1];
    (void)compose_target(path, svc);  // a service not in the file: compose refuses
    std::string err;
    {
      Store::Locked st(store);
      for (const auto& n : compose_containers(*st, path, svc)) {
        kill_server(*st, n);
        set_states((*st)["containers"][n], Json::array({"exited"}));
        err += " Container " + n + "  Stopped\n";
      }
      st.save();
    }
    throw Exit{0, "", err};
  }
  if (words.size() == 3 && words[0] == "rm" && words[1] == "-f") {
    const std::string& svc = words[2];
    (void)compose_target(path, svc);  // a service not in the file: compose refuses
    std::string err;
    {
      Store::Locked st(store);
      for (const auto& n : compose_containers(*st, path, svc)) {
        (*st)["containers"].erase(n);
        kill_server(*st, n);
        err += " Container " + n + "  Removed\n";
      }
      st.save();
    }
    throw Exit{0, "", err.empty() ? "No stopped containers\n" : err};
  }
  if (words.size() == 2 && words[0] == "pull") {
    const std::string& svc = words[1];
    const Target target = compose_target(path, svc);
    const Json& spec = obj_or_empty(get(compose_service_spec(store, svc), "pull"));
    const int code = static_cast<int>(to_int(get(spec, "exit"), 0));
    if (code == 0 && target.info.image) {
      Store::Locked st(store);
      if (add_unique((*st)["images"], *target.info.image)) st.save();
    }
    const std::string err = text_of(spec, "stderr");
    throw Exit{code, text_of(spec, "stdout"), !err.empty() ? err : code == 0 ? " " + svc + " Pulled\n" : ""};
  }
  if (words.size() == 4 && words[0] == "ps" && words[1] == "-a" && words[2] == "-q") {
    // The full ids of the project's containers of the service, whatever file
    // made them. compose refuses a service not in the file; the double's line
    // reader misses services compose reads (flow mappings, tags, an indented
    // root), so it lists by the labels alone.
    const std::string& svc = words[3];
    (void)read_compose(path);
    const Json st = store.peek();
    std::string out;
    for (const auto& n : compose_containers(st, path, svc)) out += py_str(st["containers"][n]["id"]) + "\n";
    throw Exit{0, out, ""};
  }
  if (words[0] == "ps" && words.size() >= 3 && words[words.size() - 2] == "--format" && words.back() == "json" &&
      words.size() <= 4) {
    const std::optional<std::string> only = words.size() == 4 ? std::optional<std::string>(words[1]) : std::nullopt;
    const ComposeServices services = compose_services(read_compose(path));
    const Json st = store.peek();
    std::string out;
    for (const auto& [s, info] : services) {
      if (only && s != *only) continue;
      const auto found = compose_containers(st, path, s);
      if (found.empty()) continue;
      const std::string& name = found[0];
      const Json& c = st["containers"][name];
      const Json health = current_health(c);
      const Json row = {{"Name", name},
                        {"Service", s},
                        {"State", current_status(c)},
                        {"Health", truthy(health) ? health : Json("")},
                        {"Image", c["image"]},
                        {"ID", py_str(c["id"]).substr(0, 12)}};
      out += dumps_compact(row) + "\n";
    }
    throw Exit{0, out, ""};
  }
  // Any other compose words are accepted and do nothing.
  throw Exit{0, "", ""};
}

}  // namespace fake_docker
