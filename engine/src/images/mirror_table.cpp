#include "images/mirror_table.hpp"

namespace kelv {

namespace {

// Only hosts that their operators publish as mirrors of the source registry
// are listed: an unknown or lapsed name could later be registered by anyone
// and would then serve images that the engine tags with the official name.
// Within a group the entries keep the order of their tiers.

constexpr MirrorEntry kDockerHub[] = {
    {"DaoCloud", "docker.m.daocloud.io", 1},
    {"Tencent Cloud", "mirror.ccs.tencentyun.com", 1},
    {"Baidu AI Cloud", "mirror.baidubce.com", 1},
    {"NJU", "docker.nju.edu.cn", 2},
    {"SJTUG", "docker.mirrors.sjtug.sjtu.edu.cn", 2},
    {"ISCAS", "mirror.iscas.ac.cn", 2},
    {"Google", "mirror.gcr.io", 2},
    {"AWS ECR Public", "public.ecr.aws/docker", 2},
};

constexpr MirrorEntry kGcr[] = {
    {"DaoCloud", "gcr.m.daocloud.io", 1},
};

constexpr MirrorEntry kNvcr[] = {
    {"DaoCloud", "nvcr.m.daocloud.io", 1},
};

constexpr MirrorEntry kQuay[] = {
    {"DaoCloud", "quay.m.daocloud.io", 1},
};

constexpr MirrorEntry kGhcr[] = {
    {"DaoCloud", "ghcr.m.daocloud.io", 1},
};

constexpr MirrorEntry kK8sGcr[] = {
    {"DaoCloud", "k8s-gcr.m.daocloud.io", 1},
    {"Aliyun", "registry.aliyuncs.com/google_containers", 1},
};

constexpr MirrorEntry kK8sRegistry[] = {
    {"DaoCloud", "k8s.m.daocloud.io", 1},
    {"Aliyun", "registry.aliyuncs.com/google_containers", 1},
};

constexpr MirrorEntry kMcr[] = {
    {"DaoCloud", "mcr.m.daocloud.io", 1},
};

constexpr MirrorEntry kElastic[] = {
    {"DaoCloud", "elastic.m.daocloud.io", 1},
};

// GitLab's registry: no published public mirror is known; the group stays so
// that its images are recognised and pulled directly.
constexpr std::span<const MirrorEntry> kGitlab{};

const MirrorGroup kGroups[] = {
    {"docker.io", kDockerHub},
    {"gcr.io", kGcr},
    {"nvcr.io", kNvcr},
    {"quay.io", kQuay},
    {"ghcr.io", kGhcr},
    {"k8s.gcr.io", kK8sGcr},
    {"registry.k8s.io", kK8sRegistry},
    {"mcr.microsoft.com", kMcr},
    {"docker.elastic.co", kElastic},
    {"registry.gitlab.com", kGitlab},
};

}  // namespace

std::span<const MirrorGroup> mirror_groups() { return kGroups; }

std::span<const MirrorEntry> mirror_entries_for(std::string_view registry) {
  for (const auto& group : kGroups) {
    if (group.registry == registry) return group.entries;
  }
  return {};
}

}  // namespace kelv
