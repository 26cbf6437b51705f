#pragma once

// The whole network library.
#include "Network/IOWorker.h"
#include "Network/NetAddr.h"
#include "Network/NetworkSystem.h"
#include "Network/Socket.h"
