// SPDX-License-Identifier: MIT
#pragma once

#include "upnp/UPnPService.h"

// The device and service types of an Internet gateway's description, for the files of
// UPnPRouter and the router search.
namespace vel::gatewayTypes {

inline constexpr const char* gatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* gateway2Type = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
inline constexpr const char* wanDeviceType = "urn:schemas-upnp-org:device:WANDevice:1";
inline constexpr const char* wanConnectionDeviceType = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
inline constexpr const char* wanIPConnectionType = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* wanPPPConnectionType = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr const char* wanDevice2Type = "urn:schemas-upnp-org:device:WANDevice:2";
inline constexpr const char* wanConnectionDevice2Type = "urn:schemas-upnp-org:device:WANConnectionDevice:2";
inline constexpr const char* wanIPConnection2Type = "urn:schemas-upnp-org:service:WANIPConnection:2";
// No standard defines it, but widespread ISP routers offer it with the version 1 actions.
inline constexpr const char* wanPPPConnection2Type = "urn:schemas-upnp-org:service:WANPPPConnection:2";
// TR-064's names for the same devices and services, with the same actions: some gateways give
// their connection only under these.
inline constexpr const char* dslforumGatewayType = "urn:dslforum-org:device:InternetGatewayDevice:1";
inline constexpr const char* rootDeviceTarget = "upnp:rootdevice";
inline constexpr const char* dslforumWanDeviceType = "urn:dslforum-org:device:WANDevice:1";
inline constexpr const char* dslforumWanConnectionDeviceType =
    "urn:dslforum-org:device:WANConnectionDevice:1";
inline constexpr const char* dslforumWanIPConnectionType = "urn:dslforum-org:service:WANIPConnection:1";
inline constexpr const char* dslforumWanPPPConnectionType = "urn:dslforum-org:service:WANPPPConnection:1";
inline constexpr const char* upnpTypePrefix = "urn:schemas-upnp-org:";
inline constexpr const char* tr064TypePrefix = "urn:dslforum-org:";

// Version 2 services are listed with GetListOfPortMappings and may refuse a lease of 0; where
// one lacks the action, the index walk and the longest lease take over.
inline bool isV2(const UPnPService& service) {
    return service.serviceType == wanIPConnection2Type || service.serviceType == wanPPPConnection2Type;
}

} // namespace vel::gatewayTypes
