/*
 * Copies the stored SOCKS texts out in their ANSI form; the settings themselves are public fields
 * that callers read and write directly.
 */
#include "net/ClsSocksClient.h"

#include "core/StringBuffer.h"

ClsSocksClient::ClsSocksClient() = default;

ClsSocksClient::~ClsSocksClient() = default;

void ClsSocksClient::get_SocksHostname(StringBuffer& out) { out.setString(SocksHostname.getAnsi()); }

void ClsSocksClient::get_SocksUsername(StringBuffer& out) { out.setString(SocksUsername.getAnsi()); }

void ClsSocksClient::get_SocksPassword(StringBuffer& out) { out.setString(SocksPassword.getAnsi()); }
