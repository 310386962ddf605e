// A socket that plays back a scripted byte stream, one piece per read, with "nothing yet" and a
// readable wait between pieces, so readers of the stream see it cut where the test chooses.
// After the last piece each read ends the way the script says. Every other operation is
// refused.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ISocket.h"

class ScriptedSocket : public Implements<ISocket> {
public:
    // endStatus: what a read after the last piece answers (success means zero bytes).
    explicit ScriptedSocket(std::vector<std::string> pieces,
                            STATUS endStatus = STATUS_CONNECTION_DISCONNECTED,
                            std::chrono::milliseconds waitTime = std::chrono::milliseconds(0));

    size_t Waits() const { return m_Waits; }

    STATUS Connect(PCUNICODE_STRING, uint16_t, int, uint32_t *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS Connect2(const char *, const char *, int, Timestamp *, uint32_t) ISOCKET_CONNECT2_SLOT
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS Disconnect() override { return STATUS_SUCCESS; }
    bool IsConnected() override { return true; }
    STATUS Send(const void *, uint32_t, int, const Timestamp *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS Receive(const uint8_t **data, uint32_t *length) override;
    STATUS Receive2(void *, uint32_t, int, const Timestamp *) override { return STATUS_NOT_IMPLEMENTED; }
    // Takes the scripted wait time, or what remains of the time-out when that is less.
    STATUS WaitForReadable(int ignored, const Timestamp *timeout) override;
    // Like the socket's: the wait above, its time taken off *timeout.
    STATUS WaitForReadableRemaining(int ignored, Timestamp *timeout) override;
    void ApplyLocalPortAllowPolicy() override {}
    void ReleaseLocalPortAllowPolicy() override {}

protected:
    ~ScriptedSocket() override = default;

private:
    std::vector<std::string> m_Pieces;
    STATUS m_EndStatus;
    std::chrono::milliseconds m_WaitTime;
    size_t m_Next = 0;
    bool m_Ready = true;
    size_t m_Waits = 0;
    std::string m_Current;
};
