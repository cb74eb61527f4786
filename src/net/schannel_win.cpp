#include "net/schannel_win.h"

#include <windows.h>

// The chain parameters' URL retrieval time-out is declared only with this.
#ifndef CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#endif
#include <wincrypt.h>
// SCH_CREDENTIALS is only declared with SCHANNEL_USE_BLACKLISTS and needs UNICODE_STRING.
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <type_traits>
#include <vector>

#include "base/calls_win.h"
#include "base/handle_win.h"
#include "base/sysdll_win.h"
#include "base/utf16_win.h"
#include "net/schannel_table_win.h"

namespace vrel::net {

namespace {

// secur32 and crypt32 are not KnownDLLs: both are bound from System32 only.
// The security interface is bound entry by entry, so each of its calls passes the table like every
// other; the TLS client is handed a function table made of them.
VREL_ENTRY(secur32, AcquireCredentialsHandleW, optional);
VREL_ENTRY(secur32, FreeCredentialsHandle, optional);
VREL_ENTRY(secur32, InitializeSecurityContextW, optional);
VREL_ENTRY(secur32, DeleteSecurityContext, optional);
VREL_ENTRY(secur32, ApplyControlToken, optional);
VREL_ENTRY(secur32, QueryContextAttributesW, optional);
VREL_ENTRY(secur32, EncryptMessage, optional);
VREL_ENTRY(secur32, DecryptMessage, optional);
VREL_ENTRY(secur32, FreeContextBuffer, optional);
VREL_ENTRY(crypt32, CertGetCertificateChain, optional);
VREL_ENTRY(crypt32, CertVerifyCertificateChainPolicy, optional);

Result<PSecurityFunctionTableW> sspi() {
    static const Result<PSecurityFunctionTableW> table = []() -> Result<PSecurityFunctionTableW> {
        for (const Error& e :
             {pAcquireCredentialsHandleW.bind(), pFreeCredentialsHandle.bind(), pInitializeSecurityContextW.bind(),
              pDeleteSecurityContext.bind(), pApplyControlToken.bind(), pQueryContextAttributesW.bind(),
              pEncryptMessage.bind(), pDecryptMessage.bind(), pFreeContextBuffer.bind()}) {
            if (e) return {nullptr, e};
        }
        static SecurityFunctionTableW t{};
        t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
        t.AcquireCredentialsHandleW = win::through<pAcquireCredentialsHandleW>();
        t.FreeCredentialsHandle = win::through<pFreeCredentialsHandle>();
        t.InitializeSecurityContextW = win::through<pInitializeSecurityContextW>();
        t.DeleteSecurityContext = win::through<pDeleteSecurityContext>();
        t.ApplyControlToken = win::through<pApplyControlToken>();
        t.QueryContextAttributesW = win::through<pQueryContextAttributesW>();
        t.EncryptMessage = win::through<pEncryptMessage>();
        t.DecryptMessage = win::through<pDecryptMessage>();
        t.FreeContextBuffer = win::through<pFreeContextBuffer>();
        return {&t, {}};
    }();
    return table;
}

std::string hex(unsigned long v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

// SSPI handles are two-word records, so they get an owner of their own instead of unique_handle;
// it releases through the table that filled it.
template <SECURITY_STATUS (SEC_ENTRY* SecurityFunctionTableW::*Release)(PSecHandle)>
class SecOwner {
public:
    explicit SecOwner(PSecurityFunctionTableW fn) : fn_(fn) {}
    ~SecOwner() {
        if (set_) (fn_->*Release)(&h_);
    }
    SecOwner(const SecOwner&) = delete;
    SecOwner& operator=(const SecOwner&) = delete;
    SecHandle* get() { return set_ ? &h_ : nullptr; }
    // For the call that fills it; owned from then on.
    SecHandle* fill() {
        set_ = true;
        return &h_;
    }
    void clear() { set_ = false; }

private:
    PSecurityFunctionTableW fn_;
    SecHandle h_{};
    bool set_ = false;
};

using CredOwner = SecOwner<&SecurityFunctionTableW::FreeCredentialsHandle>;
using CtxOwner = SecOwner<&SecurityFunctionTableW::DeleteSecurityContext>;

// A token that ISC_REQ_ALLOCATE_MEMORY made Schannel allocate.
struct ContextBuffer {
    PSecurityFunctionTableW fn;
    void* p = nullptr;
    ~ContextBuffer() {
        if (p) fn->FreeContextBuffer(p);
    }
};

Error acquireCredentials(PSecurityFunctionTableW fn, CredOwner& cred) {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    // SCH_CREDENTIALS lets Windows 11 offer TLS 1.3; systems that do not know it take SCHANNEL_CRED.
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    SECURITY_STATUS st = fn->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &modern, nullptr, nullptr, cred.fill(), nullptr);
    if (st == SEC_E_OK) return {};
    cred.clear();
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.dwFlags = flags;
    st = fn->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                       &legacy, nullptr, nullptr, cred.fill(), nullptr);
    if (st == SEC_E_OK) return {};
    cred.clear();
    return Error("TLS credentials: " + hex(static_cast<unsigned long>(st)));
}

std::string chainErrorText(DWORD status) {
    struct Bit {
        DWORD bit;
        const char* text;
    };
    static const Bit bits[] = {
        {CERT_TRUST_IS_NOT_TIME_VALID, "expired or not yet valid"},
        {CERT_TRUST_IS_REVOKED, "revoked"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "bad signature"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for server authentication"},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "untrusted root"},
        {CERT_TRUST_IS_CYCLIC, "cyclic chain"},
        {CERT_TRUST_INVALID_EXTENSION, "invalid extension"},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid basic constraints"},
        {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "invalid name constraints"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "issuer not found"},
    };
    std::string text;
    for (const Bit& b : bits) {
        if (status & b.bit) text += (text.empty() ? "" : ", ") + std::string(b.text);
    }
    if (text.empty()) text = "chain status";
    return text + " (" + hex(status) + ")";
}

std::string policyErrorText(DWORD e, const std::string& host) {
    auto is = [e](HRESULT h) { return e == static_cast<DWORD>(h); };
    std::string why = is(CERT_E_CN_NO_MATCH)     ? "not issued for " + host
                      : is(CERT_E_UNTRUSTEDROOT) ? std::string("untrusted root")
                      : is(CERT_E_CHAINING)      ? std::string("issuer not found")
                      : is(CERT_E_EXPIRED)       ? std::string("expired or not yet valid")
                      : is(CERT_E_WRONG_USAGE)   ? std::string("not valid for server authentication")
                      : is(CRYPT_E_REVOKED)      ? std::string("revoked")
                                                 : std::string("policy error");
    return why + " (" + hex(e) + ")";
}

// Frees what the check was handed, through the same calls that made it.
template <class T, auto Free>
struct ChainOwned {
    const ChainCalls& calls;
    T p = nullptr;
    ~ChainOwned() {
        if (p) (calls.*Free)(p);
    }
};

// What is left until `deadline` in whole milliseconds, rounded up, at least one when any is left.
DWORD millisLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left.count(), 0x7FFFFFFF));
}

}  // namespace

// Schannel was told to leave validation to us: the chain must reach a trusted root for server
// authentication, the SSL policy must accept it for the host name, and (because Wine's policy
// check accepts partial chains) the chain must carry no error of its own.
Error checkServerCertificate(PSecurityFunctionTableW fn, CtxtHandle* ctx, const std::string& host,
                             std::chrono::steady_clock::time_point deadline, const ChainCalls& calls) {
    PCCERT_CONTEXT raw = nullptr;
    SECURITY_STATUS st = fn->QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    ChainOwned<PCCERT_CONTEXT, &ChainCalls::freeCertificate> cert{calls, raw};
    if (st != SEC_E_OK || !cert.p) {
        return Error("certificate refused: the server sent none (" + hex(static_cast<unsigned long>(st)) + ")");
    }

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // A server that leaves out an intermediate makes the chain engine fetch it from the URL in the
    // certificate. Each fetch waits at most what is left of the dial, and with nothing left only the
    // URL cache is asked; the time-out is also made cumulative for any revocation fetch the system
    // makes, so the dial's deadline holds.
    DWORD flags = CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        para.dwUrlRetrievalTimeout = millisLeft(deadline);
        if (para.dwUrlRetrievalTimeout == 0) flags |= CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    }
    ChainOwned<PCCERT_CHAIN_CONTEXT, &ChainCalls::freeChain> chain{calls};
    if (!calls.getChain(nullptr, cert.p, nullptr, cert.p->hCertStore, &para, flags, nullptr, &chain.p)) {
        return Error("certificate refused: no chain (" + hex(win::pGetLastError()) + ")");
    }

    std::wstring name = win::utf16(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!calls.verifyPolicy(CERT_CHAIN_POLICY_SSL, chain.p, &policy, &status)) {
        return Error("certificate refused: policy check failed (" + hex(win::pGetLastError()) + ")");
    }
    if (status.dwError != 0) {
        return Error("certificate refused: " + policyErrorText(status.dwError, host));
    }
    if (DWORD e = chain.p->TrustStatus.dwErrorStatus) {
        return Error("certificate refused: " + chainErrorText(e));
    }
    return {};
}

namespace {

Result<ChainCalls> crypt32Calls() {
    for (const Error& e : {pCertGetCertificateChain.bind(), pCertVerifyCertificateChainPolicy.bind(),
                           win::pCertFreeCertificateChain.bind(), win::pCertFreeCertificateContext.bind()}) {
        if (e) return {{}, e};
    }
    return {{win::through<pCertGetCertificateChain>(), win::through<pCertVerifyCertificateChainPolicy>(),
             win::through<win::pCertFreeCertificateChain>(), win::through<win::pCertFreeCertificateContext>()},
            {}};
}

// Schannel's client side of one TLS session, as a byte engine. Every output buffer Schannel
// allocates (ISC_REQ_ALLOCATE_MEMORY) goes back through FreeContextBuffer once copied out.
class SchannelEngine final : public TlsEngine {
public:
    SchannelEngine(std::string host, PSecurityFunctionTableW fn, CertificateCheck check)
        : host_(std::move(host)), target_(win::utf16(host_)), fn_(fn), check_(std::move(check)), cred_(fn), ctx_(fn) {}

    Error start(Clock::time_point deadline) override {
        if (err_ || phase_ != Phase::idle) return err_;
        deadline_ = deadline;
        if (Error e = acquireCredentials(fn_, cred_)) return fail(e);
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        unsigned long attrs = 0;
        SECURITY_STATUS st = fn_->InitializeSecurityContextW(cred_.get(), nullptr, target_.data(), reqFlags, 0, 0,
                                                             nullptr, 0, ctx_.fill(), &outDesc, &attrs, nullptr);
        ContextBuffer token{fn_, out[0].pvBuffer}, alert{fn_, out[1].pvBuffer};
        if (st != SEC_I_CONTINUE_NEEDED) {
            if (st != SEC_E_OK) ctx_.clear();
            return fail(Error("TLS handshake: " + hex(static_cast<unsigned long>(st))));
        }
        queue(out[0]);
        phase_ = Phase::handshake;
        return {};
    }

    Error receive(std::span<const std::uint8_t> in) override {
        if (err_ || peerClosed_) return err_;
        if (in.empty()) return endOfInput();
        enc_.insert(enc_.end(), in.begin(), in.end());
        needMore_ = false;
        if (Error e = process()) return fail(e);
        return {};
    }

    Error send(std::span<const std::uint8_t> plain) override {
        if (err_) return err_;
        if (shutdownQueued_) return Error("TLS write: the session is closing");
        if (phase_ != Phase::open) {
            // No record may be encrypted while a handshake runs; these go once it is done.
            held_.insert(held_.end(), plain.begin(), plain.end());
            return {};
        }
        if (Error e = encrypt(plain)) return fail(e);
        return {};
    }

    void takeOutgoing(std::vector<std::uint8_t>& into) override { moveAppend(out_, into); }
    void takePlain(std::vector<std::uint8_t>& into) override { moveAppend(plain_, into); }
    bool open() const override { return established_ && !err_; }
    bool peerClosed() const override { return peerClosed_; }

    // The documented way to end a TLS session: SCHANNEL_SHUTDOWN applied to the context, then the
    // token InitializeSecurityContextW gives for it (the close_notify alert) queued. Once only; a
    // context that refuses the shutdown queues nothing.
    void shutdown() override {
        if (std::exchange(shutdownQueued_, true) || !ctx_.get()) return;
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (fn_->ApplyControlToken(ctx_.get(), &controlDesc) != SEC_E_OK) return;
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        unsigned long attrs = 0;
        SECURITY_STATUS st = fn_->InitializeSecurityContextW(cred_.get(), ctx_.get(), target_.data(), reqFlags, 0, 0,
                                                             nullptr, 0, ctx_.get(), &outDesc, &attrs, nullptr);
        ContextBuffer token{fn_, out[0].pvBuffer};
        if (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED) queue(out[0]);
    }

private:
    static constexpr unsigned long reqFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                              ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    enum class Phase { idle, handshake, open };

    static void moveAppend(std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& into) {
        if (into.empty()) {
            into.swap(from);
        } else {
            into.insert(into.end(), from.begin(), from.end());
        }
        from.clear();
    }

    Error fail(Error e) {
        if (!err_) err_ = std::move(e);
        return err_;
    }

    void queue(const SecBuffer& b) {
        if (b.cbBuffer == 0 || !b.pvBuffer) return;
        auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
        out_.insert(out_.end(), p, p + b.cbBuffer);
    }

    // The end of the bytes from below. Wine reports close_notify as SEC_E_OK with nothing
    // decrypted, which on Windows is a legal empty record: only the end right after such a record
    // is a clean one. Windows itself answers close_notify with SEC_I_CONTEXT_EXPIRED.
    Error endOfInput() {
        if (!established_ || phase_ != Phase::open) {
            return fail(Error("TLS handshake: connection closed by the server"));
        }
        if (afterEmptyRecord_ && enc_.empty()) {
            peerClosed_ = true;
            return {};
        }
        // The peer must end a TLS stream with close_notify; a bare end may be a truncation.
        return fail(Error("read: connection closed without TLS close_notify"));
    }

    Error process() {
        for (;;) {
            if (peerClosed_) return {};
            if (phase_ == Phase::handshake) {
                bool progressed = false;
                if (Error e = handshakeStep(progressed)) return e;
                if (!progressed) return {};
                continue;
            }
            if (enc_.empty() || needMore_) return {};
            if (Error e = decryptOne()) return e;
        }
    }

    // Keeps the unprocessed tail that Schannel reported as SECBUFFER_EXTRA (or nothing).
    void keepExtra(const SecBuffer* buffers, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0) {
                std::size_t extra = std::min<std::size_t>(buffers[i].cbBuffer, enc_.size());
                enc_.erase(enc_.begin(), enc_.end() - static_cast<std::ptrdiff_t>(extra));
                return;
            }
        }
        enc_.clear();
    }

    // One call of the handshake with what has arrived. After SEC_I_RENEGOTIATE the first call is
    // made even with nothing left over: a TLS 1.3 ticket may need no more input, and waiting for
    // more would wait for bytes the server never sends.
    Error handshakeStep(bool& progressed) {
        if (needMore_ || (enc_.empty() && !offerEmpty_)) return {};
        offerEmpty_ = false;
        SecBuffer in[2] = {
            {static_cast<unsigned long>(enc_.size()), SECBUFFER_TOKEN, enc_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        unsigned long attrs = 0;
        // phNewContext must never be null; on later calls it may be the same handle.
        SECURITY_STATUS st = fn_->InitializeSecurityContextW(cred_.get(), ctx_.get(), target_.data(), reqFlags, 0, 0,
                                                             &inDesc, 0, ctx_.get(), &outDesc, &attrs, nullptr);
        ContextBuffer token{fn_, out[0].pvBuffer}, alert{fn_, out[1].pvBuffer};
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            needMore_ = true;
            return {};
        }
        progressed = true;
        if (st == SEC_I_INCOMPLETE_CREDENTIALS && !askedForCertificate_) {
            // The server asked for a client certificate and there is none: the input is not
            // consumed, and the same call again goes on without one.
            askedForCertificate_ = true;
            queue(out[0]);
            offerEmpty_ = enc_.empty();
            return {};
        }
        if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
            queue(out[0]);
            keepExtra(in, 2);
            if (st == SEC_E_OK) return finishHandshake();
            return {};
        }
        // A failed call may leave a TLS alert for the peer in either buffer.
        queue(out[0]);
        queue(out[1]);
        return Error("TLS handshake: " + hex(static_cast<unsigned long>(st)));
    }

    Error finishHandshake() {
        if (!established_) {
            if (Error e = check_(fn_, ctx_.get(), host_, deadline_)) return e;
            SECURITY_STATUS st = fn_->QueryContextAttributesW(ctx_.get(), SECPKG_ATTR_STREAM_SIZES, &sizes_);
            if (st != SEC_E_OK) return Error("TLS stream sizes: " + hex(static_cast<unsigned long>(st)));
            established_ = true;
        }
        phase_ = Phase::open;
        if (held_.empty()) return {};
        std::vector<std::uint8_t> held;
        held.swap(held_);
        return encrypt(held);
    }

    // Decrypts one record from the front of enc_ into plain_.
    Error decryptOne() {
        SecBuffer b[4] = {
            {static_cast<unsigned long>(enc_.size()), SECBUFFER_DATA, enc_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS st = fn_->DecryptMessage(ctx_.get(), &desc, 0, nullptr);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            needMore_ = true;
            return {};
        }
        if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE && st != SEC_I_CONTEXT_EXPIRED) {
            return Error("TLS read: " + hex(static_cast<unsigned long>(st)));
        }
        // Decrypted data lies inside enc_: copy it out before the tail moves.
        const std::size_t before = plain_.size();
        for (const SecBuffer& s : b) {
            if (s.BufferType == SECBUFFER_DATA && s.cbBuffer > 0) {
                auto* p = static_cast<const std::uint8_t*>(s.pvBuffer);
                plain_.insert(plain_.end(), p, p + s.cbBuffer);
            }
        }
        keepExtra(b, 4);
        afterEmptyRecord_ = st == SEC_E_OK && plain_.size() == before;
        if (st == SEC_I_CONTEXT_EXPIRED) {
            // The service's close_notify: answered with ours, as a TLS session ends.
            peerClosed_ = true;
            shutdown();
        } else if (st == SEC_I_RENEGOTIATE) {
            // Post-handshake messages (TLS 1.3 tickets, a key update): the handshake continues
            // with the undecrypted rest, and no record is encrypted meanwhile.
            phase_ = Phase::handshake;
            offerEmpty_ = true;
        }
        return {};
    }

    // Records of at most the largest message, each header, data and trailer in place in out_.
    Error encrypt(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
            const std::size_t at = out_.size();
            out_.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
            std::uint8_t* record = out_.data() + at;
            std::memcpy(record + sizes_.cbHeader, data.data(), n);
            SecBuffer b[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record},
                {static_cast<unsigned long>(n), SECBUFFER_DATA, record + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes_.cbHeader + n},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
            SECURITY_STATUS st = fn_->EncryptMessage(ctx_.get(), 0, &desc, 0);
            if (st != SEC_E_OK) {
                out_.resize(at);
                return Error("TLS write: " + hex(static_cast<unsigned long>(st)));
            }
            // The trailer may come out shorter than its room.
            out_.resize(at + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
            data = data.subspan(n);
        }
        return {};
    }

    std::string host_;
    std::wstring target_;
    PSecurityFunctionTableW fn_;
    CertificateCheck check_;
    CredOwner cred_;
    CtxOwner ctx_;
    SecPkgContext_StreamSizes sizes_{};

    Phase phase_ = Phase::idle;
    Clock::time_point deadline_ = Clock::time_point::max();
    Error err_;                 // the first failure; every later call gives it again
    bool established_ = false;  // the first handshake done, the certificate accepted
    bool askedForCertificate_ = false;
    bool offerEmpty_ = false;        // call the handshake once even with no input
    std::vector<std::uint8_t> enc_;  // received, not yet processed
    bool needMore_ = false;          // enc_ holds only part of a record or flight
    std::vector<std::uint8_t> plain_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> held_;  // sent during a handshake, encrypted once it is done
    bool afterEmptyRecord_ = false;   // the last record decrypted to nothing
    bool peerClosed_ = false;
    bool shutdownQueued_ = false;
};

// Schannel could not be bound: every call gives the reason.
class UnboundEngine final : public TlsEngine {
public:
    explicit UnboundEngine(Error why) : why_(std::move(why)) {}
    Error start(Clock::time_point) override { return why_; }
    Error receive(std::span<const std::uint8_t>) override { return why_; }
    Error send(std::span<const std::uint8_t>) override { return why_; }
    void takeOutgoing(std::vector<std::uint8_t>&) override {}
    void takePlain(std::vector<std::uint8_t>&) override {}
    bool open() const override { return false; }
    bool peerClosed() const override { return false; }
    void shutdown() override {}

private:
    Error why_;
};

}  // namespace

std::unique_ptr<TlsEngine> schannelEngineOver(const std::string& host, PSecurityFunctionTableW table,
                                              CertificateCheck check) {
    return std::make_unique<SchannelEngine>(host, table, std::move(check));
}

std::unique_ptr<TlsEngine> schannelEngine(const std::string& host) {
    auto t = sspi();
    auto calls = crypt32Calls();
    if (t.err || calls.err) return std::make_unique<UnboundEngine>(Error("TLS: " + (t.err ? t.err : calls.err).text()));
    return schannelEngineOver(host, t.value,
                              [c = calls.value](PSecurityFunctionTableW fn, CtxtHandle* ctx, const std::string& h,
                                                std::chrono::steady_clock::time_point deadline) {
                                  return checkServerCertificate(fn, ctx, h, deadline, c);
                              });
}

}  // namespace vrel::net
