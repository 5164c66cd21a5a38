// Tool-neutral description of the new VM, and its domain XML from virt-install.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/process.hpp"

namespace tarvolin {

struct DomainSpec {
  struct Disk {
    std::string path;
    std::string bus;
  };
  struct Nic {
    // Lets {model, mac} stand for a NIC on the default network.
    Nic(std::string model = "", std::string mac = "", std::string network = "default",
        std::string bridge = "")
        : model(std::move(model)), mac(std::move(mac)), network(std::move(network)),
          bridge(std::move(bridge)) {}
    std::string model;
    std::string mac;  // empty: no MAC is passed on
    std::string network = "default";  // the libvirt network, unless bridge is set
    std::string bridge;               // non-empty: a host bridge instead of a network
  };

  std::string vmName;
  int vcpus = 1;
  // Sockets and cores per socket (one thread each); 0: the plain vCPU count.
  int sockets = 0;
  int cores = 0;
  std::int64_t memoryMb = 0;
  std::string osinfo;  // complete --osinfo value
  std::string clockOffset;
  bool uefi = false;
  std::vector<Disk> disks;
  std::vector<Nic> nics;
};

class DomainXmlBuilder {
 public:
  virtual ~DomainXmlBuilder() = default;
  // Throws V2vError (empty stage) carrying the tool's standard error.
  virtual std::string buildDomainXml(const DomainSpec& spec, ProgressObserver* progress) = 0;
};

class VirtInstallDomainXmlBuilder final : public DomainXmlBuilder {
 public:
  std::string buildDomainXml(const DomainSpec& spec, ProgressObserver* progress) override;
};

// The virt-install --print-xml argument vector for `spec`; runs nothing.
std::vector<std::string> buildVirtInstallArgv(const DomainSpec& spec);

}  // namespace tarvolin
