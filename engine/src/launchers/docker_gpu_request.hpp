// The value given to docker's "--gpus" option for a list of GPU devices.
#pragma once

#include <string>
#include <vector>

namespace kelv {

// "device=0" for one device. For two or more the word is "\"device=0,1\"",
// with the double quotes inside the word: docker reads the option's value as
// one CSV record, so an unquoted "device=0,1" would split into "device=0" and
// a bare "1" and docker would refuse the container. Every launcher and the
// replica orchestration build the word here.
std::string docker_gpus_device_word(const std::vector<std::string>& devices);

}  // namespace kelv
