// The TLS client's handshake and read loops against a scripted security-interface table: each case
// plays a sequence of answers that Schannel documents but Wine never gives (a client certificate
// request, an empty record, SEC_I_CONTEXT_EXPIRED, a post-handshake message, the shutdown), over a
// transport that hands out scripted byte chunks.
#include <gtest/gtest.h>

#include "net/schannel_table_win.h"

#include <schannel.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vrel::net {
namespace {

// One answer of InitializeSecurityContextW: its status, the token and alert it hands out, and how
// many bytes at the end of the input it leaves unconsumed (SECBUFFER_EXTRA).
struct IscStep {
    SECURITY_STATUS status;
    std::string token{};
    std::string alert{};
    unsigned long extra = 0;
};

// One answer of DecryptMessage: its status, the plain text, and the unconsumed tail.
struct DecryptStep {
    SECURITY_STATUS status;
    std::string plain{};
    unsigned long extra = 0;
};

// What the client did, for the checks.
struct IscCall {
    bool context = false;     // phContext given
    bool newContext = false;  // phNewContext given
    std::string input;
    bool alertBuffer = false;  // a SECBUFFER_ALERT output buffer was offered
    bool shutdown = false;     // SCHANNEL_SHUTDOWN was applied to the context before it
};

struct Script {
    std::deque<IscStep> isc;
    std::deque<DecryptStep> decrypt;
    std::vector<IscCall> iscCalls;
    std::vector<std::string> decryptInputs;
    bool shutdownApplied = false;
    SECURITY_STATUS applyAnswer = SEC_E_OK;
    std::string plainStore;  // decrypted bytes live here until the client copies them
};

Script* script = nullptr;

void giveOut(SecBuffer& b, const std::string& bytes) {
    if (bytes.empty()) return;
    char* p = new char[bytes.size()];
    std::memcpy(p, bytes.data(), bytes.size());
    b.pvBuffer = p;
    b.cbBuffer = static_cast<unsigned long>(bytes.size());
}

SECURITY_STATUS SEC_ENTRY acquire(SEC_WCHAR*, SEC_WCHAR*, unsigned long, void*, void*, SEC_GET_KEY_FN, void*,
                                  PCredHandle cred, PTimeStamp) {
    *cred = {1, 1};
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY release(PSecHandle) { return SEC_E_OK; }

SECURITY_STATUS SEC_ENTRY initialize(PCredHandle, PCtxtHandle ctx, SEC_WCHAR*, unsigned long, unsigned long,
                                     unsigned long, PSecBufferDesc in, unsigned long, PCtxtHandle newCtx,
                                     PSecBufferDesc out, unsigned long*, PTimeStamp) {
    IscCall call;
    call.context = ctx != nullptr;
    call.newContext = newCtx != nullptr;
    if (in && in->cBuffers > 0) {
        call.input.assign(static_cast<const char*>(in->pBuffers[0].pvBuffer), in->pBuffers[0].cbBuffer);
    }
    SecBuffer* token = nullptr;
    SecBuffer* alert = nullptr;
    for (unsigned long i = 0; out && i < out->cBuffers; ++i) {
        if (out->pBuffers[i].BufferType == SECBUFFER_TOKEN) token = &out->pBuffers[i];
        if (out->pBuffers[i].BufferType == SECBUFFER_ALERT) alert = &out->pBuffers[i];
    }
    call.alertBuffer = alert != nullptr;
    call.shutdown = std::exchange(script->shutdownApplied, false);
    script->iscCalls.push_back(call);
    if (script->isc.empty()) return SEC_E_INTERNAL_ERROR;
    IscStep step = script->isc.front();
    script->isc.pop_front();
    if (newCtx) *newCtx = {2, 2};
    if (token) giveOut(*token, step.token);
    if (alert) giveOut(*alert, step.alert);
    if (step.extra && in && in->cBuffers > 1) in->pBuffers[1] = {step.extra, SECBUFFER_EXTRA, nullptr};
    return step.status;
}

SECURITY_STATUS SEC_ENTRY apply(PCtxtHandle, PSecBufferDesc in) {
    if (in && in->cBuffers == 1 && in->pBuffers[0].BufferType == SECBUFFER_TOKEN &&
        in->pBuffers[0].cbBuffer == sizeof(DWORD) && *static_cast<DWORD*>(in->pBuffers[0].pvBuffer) == SCHANNEL_SHUTDOWN) {
        script->shutdownApplied = script->applyAnswer == SEC_E_OK;
    }
    return script->applyAnswer;
}

SECURITY_STATUS SEC_ENTRY query(PCtxtHandle, unsigned long attr, void* p) {
    if (attr != SECPKG_ATTR_STREAM_SIZES) return SEC_E_UNSUPPORTED_FUNCTION;
    *static_cast<SecPkgContext_StreamSizes*>(p) = {5, 16, 16384, 4, 16};
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY decrypt(PCtxtHandle, PSecBufferDesc desc, unsigned long, unsigned long*) {
    SecBuffer* b = desc->pBuffers;
    script->decryptInputs.emplace_back(static_cast<const char*>(b[0].pvBuffer), b[0].cbBuffer);
    if (script->decrypt.empty()) return SEC_E_INTERNAL_ERROR;
    DecryptStep step = script->decrypt.front();
    script->decrypt.pop_front();
    script->plainStore = step.plain;
    b[0] = {5, SECBUFFER_STREAM_HEADER, b[0].pvBuffer};
    b[1] = {static_cast<unsigned long>(script->plainStore.size()), SECBUFFER_DATA, script->plainStore.data()};
    b[2] = {0, SECBUFFER_STREAM_TRAILER, nullptr};
    b[3] = {step.extra, step.extra ? static_cast<unsigned long>(SECBUFFER_EXTRA) : SECBUFFER_EMPTY, nullptr};
    return step.status;
}

SECURITY_STATUS SEC_ENTRY freeBuffer(void* p) {
    delete[] static_cast<char*>(p);
    return SEC_E_OK;
}

SecurityFunctionTableW scriptedTable() {
    SecurityFunctionTableW t{};
    t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    t.AcquireCredentialsHandleW = acquire;
    t.FreeCredentialsHandle = release;
    t.InitializeSecurityContextW = initialize;
    t.DeleteSecurityContext = release;
    t.ApplyControlToken = apply;
    t.QueryContextAttributesW = query;
    t.DecryptMessage = decrypt;
    t.FreeContextBuffer = freeBuffer;
    return t;
}

// Hands out one scripted chunk per read; the end of the list is the peer's TCP close.
class ChunkStream final : public Stream {
public:
    ChunkStream(std::deque<std::string> chunks, std::string& written) : chunks_(std::move(chunks)), written_(written) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (chunks_.empty()) return {0, {}};
        std::string c = chunks_.front();
        chunks_.pop_front();
        std::memcpy(buf.data(), c.data(), c.size());
        return {c.size(), {}};
    }
    Error write(std::span<const std::uint8_t> data) override {
        written_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }
    void abort() override {}
    void limitWaits(Watchdog*) override {}  // never waits
    std::string localAddress() const override { return {}; }

private:
    std::deque<std::string> chunks_;
    std::string& written_;
};

constexpr const char* cleanEnd = "";

struct Case {
    const char* what;
    std::deque<std::string> chunks;  // what the server's bytes look like, one entry per TCP read
    std::deque<IscStep> isc;
    std::deque<DecryptStep> decrypt;
    const char* handshakeError;          // part of the dial's error, or null when it succeeds
    std::string sent;                    // every byte the client sent
    std::vector<std::string> iscInputs;  // the input of each InitializeSecurityContextW call
    std::string read;                    // the plain text read before the end
    const char* end;                     // cleanEnd, or part of the read error
};

TEST(SchannelScript, HandshakeAndRecordAnswersAsDocumented) {
    const Case cases[] = {
        {"client certificate requested: called again with the same input",
         {"S1"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_I_INCOMPLETE_CREDENTIALS}, {SEC_E_OK, "C2"}},
         {},
         nullptr, "C1C2", {"", "S1", "S1"}, "", "close_notify"},
        {"server flight split over reads",
         {"S", "1"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_INCOMPLETE_MESSAGE}, {SEC_E_OK}},
         {},
         nullptr, "C1", {"", "S", "S1"}, "", "close_notify"},
        {"refused handshake sends Schannel's alert",
         {"S1"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_ILLEGAL_MESSAGE, "", "A1"}},
         {},
         "TLS handshake: 0x80090326", "C1A1", {"", "S1"}, "", cleanEnd},
        {"empty record is not the end of the stream",
         {"S1", "R1", "R2"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {{SEC_E_OK, ""}, {SEC_E_OK, "hello"}},
         nullptr, "C1", {"", "S1"}, "hello", "close_notify"},
        {"TCP close right after an empty record ends the stream (Wine's close_notify)",
         {"S1", "R1R2"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {{SEC_E_OK, "hello", 2}, {SEC_E_OK, ""}},
         nullptr, "C1", {"", "S1"}, "hello", cleanEnd},
        {"SEC_I_CONTEXT_EXPIRED ends the stream, answered with our close_notify",
         {"S1", "R1", "ignored"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}, {SEC_I_CONTEXT_EXPIRED, "N1"}},
         {{SEC_I_CONTEXT_EXPIRED, ""}},
         nullptr, "C1N1", {"", "S1", ""}, "", cleanEnd},
        {"post-handshake message continues the handshake with the extra data",
         {"S1", "T1R2"},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}, {SEC_E_OK, "", "", 2}},
         {{SEC_I_RENEGOTIATE, "", 4}, {SEC_E_OK, "after ticket"}},
         nullptr, "C1", {"", "S1", "T1R2"}, "after ticket", "close_notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.isc = c.isc;
        s.decrypt = c.decrypt;
        script = &s;
        SecurityFunctionTableW table = scriptedTable();
        std::string sent;
        auto tls = tlsClientOver(std::make_unique<ChunkStream>(c.chunks, sent), "example.test", &table,
                                 [](PSecurityFunctionTableW, CtxtHandle*, const std::string&) { return Error(); });
        const auto checkCalls = [&] {
            std::vector<std::string> inputs;
            for (const IscCall& call : s.iscCalls) {
                inputs.push_back(call.input);
                EXPECT_TRUE(call.newContext) << "phNewContext must never be null";
                // The shutdown's call asks for its token alone.
                if (!call.shutdown) {
                    EXPECT_TRUE(call.alertBuffer) << "no SECBUFFER_ALERT output buffer";
                }
            }
            ASSERT_FALSE(s.iscCalls.empty());
            EXPECT_FALSE(s.iscCalls[0].context);
            EXPECT_EQ(inputs, c.iscInputs);
        };
        if (c.handshakeError) {
            checkCalls();
            ASSERT_TRUE(tls.err);
            EXPECT_NE(tls.err.text().find(c.handshakeError), std::string::npos) << tls.err.text();
            EXPECT_EQ(sent, c.sent);
            continue;
        }
        ASSERT_FALSE(tls.err) << tls.err.text();

        std::string got;
        Error end;
        for (int i = 0; i < 20; ++i) {
            std::uint8_t buf[64];
            auto r = tls.value->read(buf);
            if (r.err) {
                end = r.err;
                break;
            }
            if (r.value == 0) break;
            got.append(reinterpret_cast<char*>(buf), r.value);
        }
        EXPECT_EQ(got, c.read);
        if (*c.end == 0) {
            EXPECT_FALSE(end) << end.text();
        } else {
            ASSERT_TRUE(end);
            EXPECT_NE(end.text().find(c.end), std::string::npos) << end.text();
        }
        EXPECT_EQ(sent, c.sent);
        checkCalls();
        EXPECT_TRUE(s.isc.empty() && s.decrypt.empty()) << "script not played to its end";
        tls.value.reset();
        script = nullptr;
    }
}

// The agent ending a session itself: SCHANNEL_SHUTDOWN, then the token of the next
// InitializeSecurityContextW is sent (close_notify), once, and the transport is dropped. A context
// that refuses the shutdown sends nothing, and the transport is dropped all the same.
TEST(SchannelScript, CloseSendsCloseNotifyOnce) {
    for (const SECURITY_STATUS applyAnswer : {SEC_E_OK, SEC_E_UNSUPPORTED_FUNCTION}) {
        SCOPED_TRACE(applyAnswer);
        Script s;
        s.applyAnswer = applyAnswer;
        s.isc = {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}};
        if (applyAnswer == SEC_E_OK) s.isc.push_back({SEC_E_OK, "N1"});
        script = &s;
        SecurityFunctionTableW table = scriptedTable();
        std::string sent;
        auto tls = tlsClientOver(std::make_unique<ChunkStream>(std::deque<std::string>{"S1"}, sent), "example.test",
                                 &table, [](PSecurityFunctionTableW, CtxtHandle*, const std::string&) { return Error(); });
        ASSERT_FALSE(tls.err) << tls.err.text();
        tls.value->close();
        tls.value->close();
        EXPECT_EQ(sent, applyAnswer == SEC_E_OK ? "C1N1" : "C1");
        ASSERT_EQ(s.iscCalls.size(), applyAnswer == SEC_E_OK ? 3u : 2u);
        EXPECT_EQ(s.iscCalls.back().shutdown, applyAnswer == SEC_E_OK);
        EXPECT_TRUE(s.isc.empty()) << "script not played to its end";
        tls.value.reset();
        script = nullptr;
    }
}

}  // namespace
}  // namespace vrel::net
