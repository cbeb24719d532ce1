#include "ssh/SshChannel.h"

SshChannel::SshChannel() = default;

SshChannel::~SshChannel() = default;
