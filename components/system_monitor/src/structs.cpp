#include "zelvane/system_monitor/structs.h"

namespace zelvane::system_monitor {

Json to_json(const SystemInfo& info) {
  Json j = Json::object();
  j["os"] = info.os;
  j["osName"] = info.osName;
  j["osVersion"] = info.osVersion;
  j["ramTotal"] = info.ramTotal;
  j["ramUsed"] = info.ramUsed;
  j["physicalCpu"] = info.physicalCpu;
  j["logicalCpu"] = info.logicalCpu;
  j["diskSpace"] = info.diskSpace;
  j["speedCpu"] = info.speedCpu;
  j["webEngineName"] = info.webEngineName;
  return j;
}

}  // namespace zelvane::system_monitor
