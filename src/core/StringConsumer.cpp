/*
 * Gives the base receiver its destructor and a consumeString that ignores its text.
 */
#include "core/StringConsumer.h"

StringConsumer::~StringConsumer() {}

void StringConsumer::consumeString(const char*) {}
