#include "net/schannel_win.h"

#include <windows.h>

#include <wincrypt.h>
// SCH_CREDENTIALS is only declared with SCHANNEL_USE_BLACKLISTS and needs UNICODE_STRING.
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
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
        for (Error e : {pAcquireCredentialsHandleW.bind(), pFreeCredentialsHandle.bind(),
                        pInitializeSecurityContextW.bind(), pDeleteSecurityContext.bind(),
                        pApplyControlToken.bind(), pQueryContextAttributesW.bind(), pEncryptMessage.bind(),
                        pDecryptMessage.bind(), pFreeContextBuffer.bind()}) {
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

using win::unique_cert;
using win::unique_chain;

// A token that ISC_REQ_ALLOCATE_MEMORY made Schannel allocate.
struct ContextBuffer {
    PSecurityFunctionTableW fn;
    void* p = nullptr;
    ~ContextBuffer() {
        if (p) fn->FreeContextBuffer(p);
    }
};

Error acquireCredentials(PSecurityFunctionTableW fn, CredOwner& cred) {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                        SCH_USE_STRONG_CRYPTO;
    // SCH_CREDENTIALS lets Windows 11 offer TLS 1.3; systems that do not know it take SCHANNEL_CRED.
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    SECURITY_STATUS st = fn->AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &modern,
        nullptr, nullptr, cred.fill(), nullptr);
    if (st == SEC_E_OK) return {};
    cred.clear();
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.dwFlags = flags;
    st = fn->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                       SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                       cred.fill(), nullptr);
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

// Schannel was told to leave validation to us: the chain must reach a trusted root for server
// authentication, the SSL policy must accept it for the host name, and (because Wine's policy
// check accepts partial chains) the chain must carry no error of its own.
Error validateServerCertificate(PSecurityFunctionTableW fn, CtxtHandle* ctx, const std::string& host) {
    for (Error e : {pCertGetCertificateChain.bind(), pCertVerifyCertificateChainPolicy.bind(),
                    win::pCertFreeCertificateChain.bind(), win::pCertFreeCertificateContext.bind()}) {
        if (e) return e;
    }

    PCCERT_CONTEXT raw = nullptr;
    SECURITY_STATUS st = fn->QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    unique_cert cert(raw);
    if (st != SEC_E_OK || !cert) {
        return Error("certificate refused: the server sent none (" +
                     hex(static_cast<unsigned long>(st)) + ")");
    }

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!pCertGetCertificateChain(nullptr, cert.get(), nullptr, cert.get()->hCertStore, &para, 0, nullptr,
                        &rawChain)) {
        return Error("certificate refused: no chain (" + hex(win::pGetLastError()) + ")");
    }
    unique_chain chain(rawChain);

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
    if (!pCertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        return Error("certificate refused: policy check failed (" + hex(win::pGetLastError()) + ")");
    }
    if (status.dwError != 0) {
        return Error("certificate refused: " + policyErrorText(status.dwError, host));
    }
    if (DWORD e = chain.get()->TrustStatus.dwErrorStatus) {
        return Error("certificate refused: " + chainErrorText(e));
    }
    return {};
}

class TlsStream final : public Stream {
public:
    TlsStream(StreamPtr transport, std::string host, PSecurityFunctionTableW fn, CertificateCheck check)
        : transport_(std::move(transport)), host_(std::move(host)), target_(win::utf16(host_)), fn_(fn),
          check_(std::move(check)), cred_(fn), ctx_(fn) {}

    Error start() {
        if (Error e = acquireCredentials(fn_, cred_)) return e;
        if (Error e = handshake()) return e;
        if (Error e = check_(fn_, ctx_.get(), host_)) return e;
        SECURITY_STATUS st = fn_->QueryContextAttributesW(ctx_.get(), SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (st != SEC_E_OK) return Error("TLS stream sizes: " + hex(static_cast<unsigned long>(st)));
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return {0, Error("read: empty buffer")};
        for (;;) {
            if (plainPos_ < plain_.size()) {
                std::size_t n = std::min(buf.size(), plain_.size() - plainPos_);
                std::memcpy(buf.data(), plain_.data() + plainPos_, n);
                plainPos_ += n;
                return {n, {}};
            }
            if (closed_) return {0, {}};
            if (!enc_.empty() && !needMore_) {
                if (Error e = decryptOne()) return {0, e};
                continue;
            }
            // The peer must end a TLS stream with close_notify; a bare FIN may be a truncation.
            if (Error e = receiveMore("read: connection closed without TLS close_notify")) {
                // Wine reports close_notify as SEC_E_OK with nothing decrypted, which on Windows is
                // a legal empty record: only the TCP close right after such a record ends the
                // stream cleanly. Windows itself answers close_notify with SEC_I_CONTEXT_EXPIRED.
                if (transportEnded_ && afterEmptyRecord_ && enc_.empty()) {
                    closed_ = true;
                    return {0, {}};
                }
                return {0, e};
            }
        }
    }

    Error write(std::span<const std::uint8_t> data) override {
        std::lock_guard w(writeMu_);
        std::vector<std::uint8_t> record;
        while (!data.empty()) {
            std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
            record.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
            std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
            SecBuffer b[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
            SECURITY_STATUS st;
            {
                std::lock_guard c(ctxMu_);
                st = fn_->EncryptMessage(ctx_.get(), 0, &desc, 0);
            }
            if (st != SEC_E_OK) return Error("TLS write: " + hex(static_cast<unsigned long>(st)));
            std::size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
            if (Error e = transport_->write({record.data(), total})) return e;
            data = data.subspan(n);
        }
        return {};
    }

    void abort() override { transport_->abort(); }
    void close() override {
        {
            // Never in the middle of another thread's record: then there is no clean end to give.
            std::unique_lock w(writeMu_, std::try_to_lock);
            if (w) (void)sendCloseNotify();
        }
        transport_->abort();
    }
    void limitWaits(Watchdog* limit) override { transport_->limitWaits(limit); }
    std::string localAddress() const override { return transport_->localAddress(); }

private:
    static constexpr unsigned long reqFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                              ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                              ISC_REQ_STREAM;

    // Appends what the transport has to enc_; `eofText` says what a clean end of the transport
    // means at this point.
    Error receiveMore(const char* eofText) {
        std::uint8_t chunk[16 * 1024 + 512];
        auto r = transport_->read(chunk);
        if (r.err) return r.err;
        if (r.value == 0) {
            transportEnded_ = true;
            return Error(eofText);
        }
        enc_.insert(enc_.end(), chunk, chunk + r.value);
        needMore_ = false;
        return {};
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

    Error sendToken(const SecBuffer& out) {
        if (out.cbBuffer == 0 || !out.pvBuffer) return {};
        return transport_->write({static_cast<const std::uint8_t*>(out.pvBuffer), out.cbBuffer});
    }

    // The documented way to end a TLS session: SCHANNEL_SHUTDOWN applied to the context, then the
    // token InitializeSecurityContextW gives for it (the close_notify alert) sent. Once only; under
    // writeMu_.
    Error sendCloseNotify() {
        if (std::exchange(closeNotifySent_, true) || !ctx_.get()) return {};
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        SECURITY_STATUS st;
        {
            std::lock_guard c(ctxMu_);
            st = fn_->ApplyControlToken(ctx_.get(), &controlDesc);
            if (st != SEC_E_OK) return Error("TLS shutdown: " + hex(static_cast<unsigned long>(st)));
            unsigned long attrs = 0;
            st = fn_->InitializeSecurityContextW(cred_.get(), ctx_.get(), target_.data(), reqFlags, 0, 0,
                                                 nullptr, 0, ctx_.get(), &outDesc, &attrs, nullptr);
        }
        ContextBuffer token{fn_, out[0].pvBuffer};
        if (st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED) {
            return Error("TLS shutdown: " + hex(static_cast<unsigned long>(st)));
        }
        return sendToken(out[0]);
    }

    // Sends what a failed call left for the peer: Schannel may put a TLS alert in either buffer.
    void sendAlert(const SecBuffer (&out)[2]) {
        (void)sendToken(out[0]);
        (void)sendToken(out[1]);
    }

    // The initial handshake, and its continuation after SEC_I_RENEGOTIATE. A continuation first
    // offers Schannel what is already in enc_ (possibly nothing): a TLS 1.3 ticket may need no more
    // input, and reading first would wait for bytes the server never sends.
    Error handshake() {
        bool readFirst = true;
        if (!ctx_.get()) {
            SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
            unsigned long attrs = 0;
            SECURITY_STATUS st = fn_->InitializeSecurityContextW(
                cred_.get(), nullptr, target_.data(), reqFlags, 0, 0, nullptr, 0, ctx_.fill(),
                &outDesc, &attrs, nullptr);
            ContextBuffer token{fn_, out[0].pvBuffer}, alert{fn_, out[1].pvBuffer};
            if (st != SEC_I_CONTINUE_NEEDED) {
                if (st != SEC_E_OK) ctx_.clear();
                return Error("TLS handshake: " + hex(static_cast<unsigned long>(st)));
            }
            if (Error e = sendToken(out[0])) return Error("TLS handshake: " + e.text());
        } else {
            readFirst = false;
        }
        bool askedForCertificate = false;
        for (;;) {
            if (needMore_ || (readFirst && enc_.empty())) {
                if (Error e = receiveMore("connection closed by the server")) {
                    return Error("TLS handshake: " + e.text());
                }
            }
            SecBuffer in[2] = {
                {static_cast<unsigned long>(enc_.size()), SECBUFFER_TOKEN, enc_.data()},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
            unsigned long attrs = 0;
            readFirst = true;
            // phNewContext must never be null; on later calls it may be the same handle.
            SECURITY_STATUS st = fn_->InitializeSecurityContextW(
                cred_.get(), ctx_.get(), target_.data(), reqFlags, 0, 0, &inDesc, 0, ctx_.get(),
                &outDesc, &attrs, nullptr);
            ContextBuffer token{fn_, out[0].pvBuffer}, alert{fn_, out[1].pvBuffer};
            if (st == SEC_E_INCOMPLETE_MESSAGE) {
                needMore_ = true;
                continue;
            }
            if (st == SEC_I_INCOMPLETE_CREDENTIALS && !askedForCertificate) {
                // The server asked for a client certificate and there is none: the input is not
                // consumed, and the same call again goes on without one.
                askedForCertificate = true;
                if (Error e = sendToken(out[0])) return Error("TLS handshake: " + e.text());
                readFirst = false;
                continue;
            }
            if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
                if (Error e = sendToken(out[0])) return Error("TLS handshake: " + e.text());
                keepExtra(in, 2);
                if (st == SEC_E_OK) return {};
                continue;
            }
            sendAlert(out);
            return Error("TLS handshake: " + hex(static_cast<unsigned long>(st)));
        }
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
        SECURITY_STATUS st;
        {
            std::lock_guard c(ctxMu_);
            st = fn_->DecryptMessage(ctx_.get(), &desc, 0, nullptr);
        }
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            needMore_ = true;
            return {};
        }
        if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE && st != SEC_I_CONTEXT_EXPIRED) {
            return Error("TLS read: " + hex(static_cast<unsigned long>(st)));
        }
        // Decrypted data lies inside enc_: copy it out before the tail moves.
        plain_.clear();
        plainPos_ = 0;
        for (const SecBuffer& s : b) {
            if (s.BufferType == SECBUFFER_DATA && s.cbBuffer > 0) {
                auto* p = static_cast<const std::uint8_t*>(s.pvBuffer);
                plain_.assign(p, p + s.cbBuffer);
            }
        }
        keepExtra(b, 4);
        afterEmptyRecord_ = st == SEC_E_OK && plain_.empty();
        if (st == SEC_I_CONTEXT_EXPIRED) {
            // The service's close_notify: answered with ours, as a TLS session ends.
            closed_ = true;
            std::lock_guard w(writeMu_);
            (void)sendCloseNotify();
            return {};
        }
        if (st == SEC_I_RENEGOTIATE) {
            // Post-handshake messages (TLS 1.3 tickets, a key update): the handshake continues
            // with the undecrypted rest, and no record may be encrypted meanwhile.
            std::scoped_lock both(writeMu_, ctxMu_);
            if (Error e = handshake()) return e;
            return {};
        }
        return {};
    }

    StreamPtr transport_;
    std::string host_;
    std::wstring target_;
    PSecurityFunctionTableW fn_;
    CertificateCheck check_;
    CredOwner cred_;
    CtxOwner ctx_;
    SecPkgContext_StreamSizes sizes_{};

    std::vector<std::uint8_t> enc_;  // received, not yet decrypted
    bool needMore_ = false;          // enc_ holds only part of a record
    std::vector<std::uint8_t> plain_;
    std::size_t plainPos_ = 0;
    bool closed_ = false;
    bool afterEmptyRecord_ = false;  // the last record decrypted to nothing
    bool transportEnded_ = false;
    bool closeNotifySent_ = false;  // under writeMu_

    std::mutex writeMu_;  // one record sequence at a time on the wire
    std::mutex ctxMu_;    // Encrypt/DecryptMessage and the handshake never overlap
};

}  // namespace

Result<StreamPtr> tlsClientOver(StreamPtr transport, const std::string& host,
                                PSecurityFunctionTableW table, CertificateCheck check) {
    auto tls = std::make_unique<TlsStream>(std::move(transport), host, table, std::move(check));
    if (Error e = tls->start()) return {nullptr, e};
    return {std::move(tls), {}};
}

Result<StreamPtr> tlsClient(StreamPtr transport, const std::string& host) {
    auto t = sspi();
    if (t.err) return {nullptr, Error("TLS: " + t.err.text())};
    return tlsClientOver(std::move(transport), host, t.value, validateServerCertificate);
}

}  // namespace vrel::net
