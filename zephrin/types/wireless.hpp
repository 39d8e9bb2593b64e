// The wireless state that the radio side reports per node ("getWirelessInfo"
// answers and "wirelessDump" pushes): the node's interfaces and the stations
// each interface sees. Their JSON reading and writing comes with the
// wireless-state polling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zephrin/types/timestamp.hpp"

namespace zephrin::types {

struct WirelessStationInfo {
  std::string NodeID;       // "node_id": the reporting node, always set by us
  std::string AdapterMAC;   // "adapter_mac"
  std::string ClientMAC;    // "client_mac"
  std::string InactiveTime; // "inactive_time"
  std::string RxBytes;      // "rx_bytes"
  std::string RxPackets;    // "rx_packets"
  std::string TxBytes;      // "tx_bytes"
  std::string TxPackets;    // "tx_packets"
  int64_t Signal = 0;       // "signal", dBm
  std::string TxBitrate;    // "tx_bitrate"
  std::string RxBitrate;    // "rx_bitrate"
  std::string ConnectedTime;  // "connected_time"
  int64_t LastACKSignal = 0;  // "last_ack_signal", dBm; left out when 0
  std::string ExpectedThroughput;  // "expected_throughput"; left out when empty
  // "added_at": the zero time (year 1) unless the report gave one.
  Timestamp AddedAt;
  std::string Name;     // "interface_name"
  std::string Type;     // "interface_type"
  std::string SSID;     // "interface_ssid"
  std::string Channel;  // "interface_channel"
  std::string TxPower;  // "interface_tx_power"
};

struct WirelessInterface {
  std::string Name;     // "name"
  std::string MAC;      // "mac"
  std::string Type;     // "type"
  std::string SSID;     // "ssid"
  std::string Channel;  // "channel": the frequency check reads MHz from it
  std::string TxPower;  // "tx_power"
  std::vector<WirelessStationInfo> Stations;  // "stations"; left out when empty
};

struct WirelessInfoDump {
  // "interfaces"; an absent list (null) and an empty one ([]) are told apart.
  bool InterfacesPresent = false;
  std::vector<WirelessInterface> Interfaces;
};

}  // namespace zephrin::types
