#include "compress/CrcProcessor.h"

CrcProcessor::CrcProcessor() : ZipCrcProcessor(kCrcOnly) {}

CrcProcessor::~CrcProcessor() = default;
