// The TLS engine against a scripted security-interface table: each case plays a sequence of answers
// that Schannel documents but Wine never gives (a client certificate request, an empty record,
// SEC_I_CONTEXT_EXPIRED, a post-handshake message, the shutdown), fed with scripted byte chunks.
#include <gtest/gtest.h>

#include "net/schannel_table_win.h"

#include <schannel.h>

#include <chrono>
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
    unsigned long maxMessage = 16384;
    int allocated = 0;  // output buffers handed out
    int freed = 0;      // and given back through FreeContextBuffer
};

Script* script = nullptr;

void giveOut(SecBuffer& b, const std::string& bytes) {
    if (bytes.empty()) return;
    char* p = new char[bytes.size()];
    ++script->allocated;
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
        in->pBuffers[0].cbBuffer == sizeof(DWORD) &&
        *static_cast<DWORD*>(in->pBuffers[0].pvBuffer) == SCHANNEL_SHUTDOWN) {
        script->shutdownApplied = script->applyAnswer == SEC_E_OK;
    }
    return script->applyAnswer;
}

SECURITY_STATUS SEC_ENTRY query(PCtxtHandle, unsigned long attr, void* p) {
    if (attr != SECPKG_ATTR_STREAM_SIZES) return SEC_E_UNSUPPORTED_FUNCTION;
    *static_cast<SecPkgContext_StreamSizes*>(p) = {5, 16, script->maxMessage, 4, 16};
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

// A record is "<rec>", the data as it is, and "</rec>": a trailer shorter than its room of 16.
SECURITY_STATUS SEC_ENTRY encrypt(PCtxtHandle, unsigned long, PSecBufferDesc desc, unsigned long) {
    SecBuffer* b = desc->pBuffers;
    if (desc->cBuffers != 4 || b[0].BufferType != SECBUFFER_STREAM_HEADER || b[0].cbBuffer != 5 ||
        b[1].BufferType != SECBUFFER_DATA || b[2].BufferType != SECBUFFER_STREAM_TRAILER || b[2].cbBuffer != 16) {
        return SEC_E_INVALID_TOKEN;
    }
    std::memcpy(b[0].pvBuffer, "<rec>", 5);
    std::memcpy(b[2].pvBuffer, "</rec>", 6);
    b[2].cbBuffer = 6;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY freeBuffer(void* p) {
    ++script->freed;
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
    t.EncryptMessage = encrypt;
    t.FreeContextBuffer = freeBuffer;
    return t;
}

// What the link thread does with the engine, one step at a time.
struct EngineStep {
    enum Kind { in, end, send, shutdown } kind;
    std::string bytes{};
};

std::span<const std::uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct EngineCase {
    const char* what;
    std::vector<EngineStep> steps;
    std::deque<IscStep> isc;
    std::deque<DecryptStep> decrypt;
    std::string out;                     // every byte the engine gave to write down, in order
    std::string plain;                   // every byte it decrypted
    std::vector<std::string> iscInputs;  // the input of each InitializeSecurityContextW call
    std::vector<std::string> decryptInputs;
    bool open = true;
    bool peerClosed = false;
    const char* error = nullptr;  // part of the first error, or null
    unsigned long maxMessage = 16384;
    const char* certificateError = nullptr;  // what the certificate check answers
    SECURITY_STATUS applyAnswer = SEC_E_OK;  // ApplyControlToken's answer to the shutdown
};

// The engine fed from buffers as the link thread feeds it: each read's bytes, the end of them,
// the application's sends, our close. No transport and no thread: what comes out is checked byte
// for byte, and every buffer Schannel handed out must have gone back through FreeContextBuffer.
TEST(SchannelEngine, BytesInBytesOutAsSchannelDocumentsIt) {
    using S = EngineStep;
    const EngineCase cases[] = {
        {"several records in one read",
         {{S::in, "S1"}, {S::in, "R1R2R3"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {{SEC_E_OK, "a", 4}, {SEC_E_OK, "b", 2}, {SEC_E_OK, "c"}},
         "C1",
         "abc",
         {"", "S1"},
         {"R1R2R3", "R2R3", "R3"}},
        {"SECBUFFER_EXTRA after the handshake: a record behind the server's last flight",
         {{S::in, "S1R1"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK, "", "", 2}},
         {{SEC_E_OK, "hello"}},
         "C1",
         "hello",
         {"", "S1R1"},
         {"R1"}},
        {"SECBUFFER_EXTRA during the handshake: two flights in one read",
         {{S::in, "S1S2"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_I_CONTINUE_NEEDED, "C2", "", 2}, {SEC_E_OK, "C3"}},
         {},
         "C1C2C3",
         "",
         {"", "S1S2", "S2"},
         {}},
        {"SEC_E_INCOMPLETE_MESSAGE in the handshake and in a record waits for the rest",
         {{S::in, "S"}, {S::in, "1"}, {S::in, "R"}, {S::in, "1"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_INCOMPLETE_MESSAGE}, {SEC_E_OK}},
         {{SEC_E_INCOMPLETE_MESSAGE}, {SEC_E_OK, "x"}},
         "C1",
         "x",
         {"", "S", "S1"},
         {"R", "R1"}},
        {"SEC_I_RENEGOTIATE with nothing left: the handshake is called without input, sends wait for it",
         {{S::in, "S1"}, {S::in, "T1"}, {S::send, "mid"}, {S::in, "T2R2"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}, {SEC_I_CONTINUE_NEEDED}, {SEC_E_OK, "", "", 2}},
         {{SEC_I_RENEGOTIATE}, {SEC_E_OK, "after"}},
         "C1<rec>mid</rec>",
         "after",
         {"", "S1", "", "T2R2"},
         {"T1", "R2"}},
        {"SEC_I_RENEGOTIATE with the ticket's rest as SECBUFFER_EXTRA",
         {{S::in, "S1"}, {S::in, "T1R2"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}, {SEC_E_OK, "", "", 2}},
         {{SEC_I_RENEGOTIATE, "", 4}, {SEC_E_OK, "after ticket"}},
         "C1",
         "after ticket",
         {"", "S1", "T1R2"},
         {"T1R2", "R2"}},
        {"close_notify on Windows: SEC_I_CONTEXT_EXPIRED ends it, answered with ours; later bytes ignored",
         {{S::in, "S1"}, {S::in, "R1N"}, {S::in, "late"}, {S::end}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}, {SEC_I_CONTEXT_EXPIRED, "N1"}},
         {{SEC_E_OK, "bye", 1}, {SEC_I_CONTEXT_EXPIRED}},
         "C1N1",
         "bye",
         {"", "S1", ""},
         {"R1N", "N"},
         true,
         true},
        {"an empty record followed by data is not the end (Windows)",
         {{S::in, "S1"}, {S::in, "E"}, {S::in, "R"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {{SEC_E_OK, ""}, {SEC_E_OK, "data"}},
         "C1",
         "data",
         {"", "S1"},
         {"E", "R"}},
        {"an empty record and then the end of the bytes is a clean end (Wine's close_notify)",
         {{S::in, "S1"}, {S::in, "RE"}, {S::end}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {{SEC_E_OK, "last", 1}, {SEC_E_OK, ""}},
         "C1",
         "last",
         {"", "S1"},
         {"RE", "E"},
         true,
         true},
        {"the end after a record with data is a truncation",
         {{S::in, "S1"}, {S::in, "R"}, {S::end}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {{SEC_E_OK, "x"}},
         "C1",
         "x",
         {"", "S1"},
         {"R"},
         false,
         false,
         "connection closed without TLS close_notify"},
        {"the end in the handshake",
         {{S::in, "S"}, {S::end}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_INCOMPLETE_MESSAGE}},
         {},
         "C1",
         "",
         {"", "S"},
         {},
         false,
         false,
         "TLS handshake: connection closed by the server"},
        {"a send before the handshake is done goes out once it is, after its last token",
         {{S::send, "hi"}, {S::in, "S1"}, {S::send, "there"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK, "C2"}},
         {},
         "C1C2<rec>hi</rec><rec>there</rec>",
         "",
         {"", "S1"},
         {}},
        {"a send longer than the largest message is split into records",
         {{S::in, "S1"}, {S::send, "abcdefghij"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {},
         "C1<rec>abcd</rec><rec>efgh</rec><rec>ij</rec>",
         "",
         {"", "S1"},
         {},
         true,
         false,
         nullptr,
         4},
        {"a refused handshake leaves Schannel's alert to send",
         {{S::in, "S1"}, {S::in, "more"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_ILLEGAL_MESSAGE, "", "A1"}},
         {},
         "C1A1",
         "",
         {"", "S1"},
         {},
         false,
         false,
         "TLS handshake: 0x80090326"},
        {"a refused certificate fails the handshake and nothing is sent in the clear",
         {{S::in, "S1"}, {S::send, "secret"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK, "C2"}},
         {},
         "C1C2",
         "",
         {"", "S1"},
         {},
         false,
         false,
         "certificate refused: untrusted root",
         16384,
         "certificate refused: untrusted root"},
        {"a client certificate requested: the same input again, and on without one",
         {{S::in, "S1"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_I_INCOMPLETE_CREDENTIALS}, {SEC_E_OK, "C2"}},
         {},
         "C1C2",
         "",
         {"", "S1", "S1"},
         {}},
        {"a context that refuses the shutdown queues nothing",
         {{S::in, "S1"}, {S::shutdown}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}},
         {},
         "C1",
         "",
         {"", "S1"},
         {},
         true,
         false,
         nullptr,
         16384,
         nullptr,
         SEC_E_UNSUPPORTED_FUNCTION},
        {"our close: the shutdown token once, then no more sends",
         {{S::in, "S1"}, {S::shutdown}, {S::shutdown}, {S::send, "late"}},
         {{SEC_I_CONTINUE_NEEDED, "C1"}, {SEC_E_OK}, {SEC_E_OK, "N1"}},
         {},
         "C1N1",
         "",
         {"", "S1", ""},
         {},
         true,
         false,
         "the session is closing"},
    };
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.isc = c.isc;
        s.decrypt = c.decrypt;
        s.maxMessage = c.maxMessage;
        s.applyAnswer = c.applyAnswer;
        script = &s;
        SecurityFunctionTableW table = scriptedTable();
        const char* certificateError = c.certificateError;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
        std::string checked;
        auto engine = schannelEngineOver(
            "example.test", &table,
            [&](PSecurityFunctionTableW, CtxtHandle*, const std::string& host, std::chrono::steady_clock::time_point by) {
                checked = host + (by == deadline ? " by the dial's deadline" : " by another deadline");
                return certificateError ? Error(certificateError) : Error();
            });
        std::vector<std::uint8_t> out, plain;
        Error first = engine->start(deadline);
        const auto keep = [&](Error e) {
            if (e && !first) first = e;
        };
        for (const EngineStep& step : c.steps) {
            switch (step.kind) {
                case EngineStep::in: keep(engine->receive(asBytes(step.bytes))); break;
                case EngineStep::end: keep(engine->receive({})); break;
                case EngineStep::send: keep(engine->send(asBytes(step.bytes))); break;
                case EngineStep::shutdown: engine->shutdown(); break;
            }
            engine->takeOutgoing(out);
            engine->takePlain(plain);
        }
        EXPECT_EQ(std::string(out.begin(), out.end()), c.out);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), c.plain);
        if (c.error) {
            ASSERT_TRUE(first);
            EXPECT_NE(first.text().find(c.error), std::string::npos) << first.text();
        } else {
            EXPECT_FALSE(first) << first.text();
        }
        EXPECT_EQ(engine->open(), c.open);
        if (c.open || c.certificateError) {
            EXPECT_EQ(checked, "example.test by the dial's deadline");
        }
        EXPECT_EQ(engine->peerClosed(), c.peerClosed);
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
        EXPECT_EQ(s.decryptInputs, c.decryptInputs);
        EXPECT_TRUE(s.isc.empty() && s.decrypt.empty()) << "script not played to its end";
        engine.reset();
        EXPECT_EQ(s.freed, s.allocated) << "an SSPI output buffer was not freed";
        script = nullptr;
    }
}

// The certificate check's chain calls, scripted: what the chain engine was asked for.
struct ChainScript {
    DWORD flags = 0;
    DWORD urlTimeout = 0;
    bool serverAuth = false;
    DWORD chainError = 0;
    int certificatesFreed = 0, chainsFreed = 0;
};
ChainScript* chainScript = nullptr;
CERT_CONTEXT fakeCertificate{};
CERT_CHAIN_CONTEXT fakeChain{};

SECURITY_STATUS SEC_ENTRY queryCertificate(PCtxtHandle, unsigned long attr, void* p) {
    if (attr != SECPKG_ATTR_REMOTE_CERT_CONTEXT) return SEC_E_UNSUPPORTED_FUNCTION;
    *static_cast<PCCERT_CONTEXT*>(p) = &fakeCertificate;
    return SEC_E_OK;
}
BOOL WINAPI getChain(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA para, DWORD flags,
                     LPVOID, PCCERT_CHAIN_CONTEXT* chain) {
    chainScript->flags = flags;
    chainScript->urlTimeout = para->cbSize >= sizeof(CERT_CHAIN_PARA) ? para->dwUrlRetrievalTimeout : 0;
    chainScript->serverAuth = para->RequestedUsage.Usage.cUsageIdentifier == 1 &&
                              std::string(para->RequestedUsage.Usage.rgpszUsageIdentifier[0]) ==
                                  szOID_PKIX_KP_SERVER_AUTH;
    fakeChain.TrustStatus.dwErrorStatus = chainScript->chainError;
    *chain = &fakeChain;
    return TRUE;
}
BOOL WINAPI verifyPolicy(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS status) {
    status->dwError = 0;  // as Wine's policy check answers for a partial chain
    return TRUE;
}
void WINAPI freeChain(PCCERT_CHAIN_CONTEXT) { ++chainScript->chainsFreed; }
BOOL WINAPI freeCertificate(PCCERT_CONTEXT) {
    ++chainScript->certificatesFreed;
    return TRUE;
}

// Fetching a missing issuer is bounded by what is left of the dial: the URL retrieval time-out is
// the time left (and cumulative), and with nothing left only the cache is asked. Without a
// deadline the chain engine keeps its own time-out. A chain error of its own refuses the
// certificate even when the policy accepts it.
TEST(SchannelEngine, CertificateCheckBoundsIssuerFetchesByTheDeadline) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* what;
        std::chrono::steady_clock::time_point deadline;
        DWORD minTimeout, maxTimeout;
        bool cacheOnly;
        DWORD chainError;
        const char* error;
    };
    const Case cases[] = {
        {"20 s left", now + 20s, 18'000, 20'000, false, 0, nullptr},
        {"a few milliseconds left", now + 30ms, 1, 30, false, 0, nullptr},
        {"nothing left", now - 1s, 0, 0, true, 0, nullptr},
        {"no deadline", std::chrono::steady_clock::time_point::max(), 0, 0, false, 0, nullptr},
        {"issuer not found", now + 20s, 18'000, 20'000, false, CERT_TRUST_IS_PARTIAL_CHAIN,
         "certificate refused: issuer not found (0x00010000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChainScript cs;
        cs.chainError = c.chainError;
        chainScript = &cs;
        SecurityFunctionTableW table{};
        table.QueryContextAttributesW = queryCertificate;
        CtxtHandle ctx{2, 2};
        Error e = checkServerCertificate(&table, &ctx, "example.test", c.deadline,
                                         {getChain, verifyPolicy, freeChain, freeCertificate});
        if (c.error) {
            EXPECT_EQ(e.text(), c.error);
        } else {
            EXPECT_FALSE(e) << e.text();
        }
        EXPECT_TRUE(cs.serverAuth);
        EXPECT_GE(cs.urlTimeout, c.minTimeout);
        EXPECT_LE(cs.urlTimeout, c.maxTimeout);
        EXPECT_EQ((cs.flags & CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL) != 0, c.cacheOnly);
        EXPECT_NE(cs.flags & CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT, 0u);
        EXPECT_EQ(cs.certificatesFreed, 1);
        EXPECT_EQ(cs.chainsFreed, 1);
        chainScript = nullptr;
    }
}

}  // namespace
}  // namespace vrel::net
