// Inside the tables library only: how the reset operations close descriptors. Never
// blocks; the descriptor is handed to the closer and must be forgotten by the caller.
#pragma once

namespace vexa {

void CloseTableSocket(int fd);

} // namespace vexa
