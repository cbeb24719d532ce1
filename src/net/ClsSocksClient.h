// The SOCKS proxy settings of the socket API object. Version 0 means no SOCKS proxy.
#pragma once

#include "core/XString.h"
#include "platform/WinTypes.h"

class StringBuffer;

class ClsSocksClient {
 public:
  ClsSocksClient();
  virtual ~ClsSocksClient();

  ClsSocksClient(const ClsSocksClient&) = delete;
  ClsSocksClient& operator=(const ClsSocksClient&) = delete;

  // The texts' ANSI forms, copied into out.
  void get_SocksHostname(StringBuffer& out);
  void get_SocksUsername(StringBuffer& out);
  void get_SocksPassword(StringBuffer& out);

  DWORD SocksPort = 1080;
  DWORD SocksVersion = 0;  // 0 none, 4 SOCKS4, 5 SOCKS5
  XString SocksUsername;
  XString SocksPassword;
  XString SocksHostname;
};
