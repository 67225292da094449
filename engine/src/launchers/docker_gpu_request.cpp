#include "launchers/docker_gpu_request.hpp"

#include <cstddef>

namespace kelv {

std::string docker_gpus_device_word(const std::vector<std::string>& devices) {
  std::string list;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) list.push_back(',');
    list += devices[i];
  }
  if (devices.size() < 2) return "device=" + list;
  return "\"device=" + list + "\"";
}

}  // namespace kelv
