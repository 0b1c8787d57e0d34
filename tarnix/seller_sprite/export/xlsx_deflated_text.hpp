// Text deflated as it comes, for the workbook's zip parts: a sheet's cells
// are deflated as the export writes them, and the part is put together at
// the save (ZipStream::add_deflated). A long text goes on to a file without
// a name, so memory stays flat however many rows are written, and is
// deflated on a thread of its own while the export makes the next cells.
#pragma once
#include <tnx/tnx.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace xlsx_parts {

// Text deflated (raw deflate), with its CRC and length. `finish` ends the
// stream; `sync` ends it on a byte boundary without a final block, so that
// another deflated text may follow it. With a `spill` folder (a long text:
// a sheet's cells), the deflated bytes beyond kKeep go to a file there that
// never has a name (O_TMPFILE), or stay in memory where the folder cannot
// hold one, and the text is deflated on a thread of its own: the writes
// hand their bytes over in order, and the thread sees nothing but those
// bytes, never a Python object. A failed write to that file is kept
// (error(), read after finish()) for the save to report as its own.
class DeflatedText {
public:
    // Level 1: the sheet XML repeats itself heavily, so the fastest level
    // still shrinks it about fivefold, and compression is the export's
    // largest single cost.
    static constexpr int kLevel = 1;

    explicit DeflatedText(const char* spill = nullptr) : background_(spill != nullptr) {
        if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            PyErr_NoMemory();
            throw tnx::Raised{};
        }
        crc_ = crc32(0L, Z_NULL, 0);
        if (spill) fd_ = ::open(spill, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) out_.reserve(kKeep + kChunk);
    }
    DeflatedText(const DeflatedText&) = delete;
    DeflatedText& operator=(const DeflatedText&) = delete;
    ~DeflatedText() {
        stop();  // an export given up half way: what is still queued is dropped
        deflateEnd(&z_);
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const char* data, size_t n) {
        if (!background_) {
            size_ += n;
            if (!deflate_in(data, n, Z_NO_FLUSH)) raise_failure(kStreamError);
            return;
        }
        std::string text = spare(n);
        text.assign(data, n);
        hand_over(std::move(text), Z_NO_FLUSH);
    }
    void write(std::string_view s) { write(s.data(), s.size()); }

    // write(text), the text taken rather than copied: `text` comes back
    // empty, with room for as much again.
    void take(std::string& text) {
        if (!background_) {
            write(text.data(), text.size());
            text.clear();
            return;
        }
        std::string next = spare(text.capacity());
        hand_over(std::move(text), Z_NO_FLUSH);
        text = std::move(next);
    }

    void finish() { end(Z_FINISH); }
    void sync() { end(Z_SYNC_FLUSH); }

    // errno of a failed write to the file (0: none).
    int error() const noexcept { return error_; }

    // The deflated bytes in order, as put(const char*, size_t) calls; false
    // (errno set) when the file cannot be read back.
    template <class Put>
    bool emit(Put&& put) const {
        if (fd_ >= 0 && spilled_ > 0) {
            std::string chunk(kKeep, '\0');
            for (uint64_t at = 0; at < spilled_;) {
                const ssize_t r = ::pread(fd_, chunk.data(), std::min<uint64_t>(kKeep, spilled_ - at),
                                          static_cast<off_t>(at));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    if (r == 0) errno = EIO;
                    return false;
                }
                put(chunk.data(), static_cast<size_t>(r));
                at += static_cast<uint64_t>(r);
            }
        }
        put(out_.data(), used_);
        return true;
    }
    uint32_t crc() const noexcept { return static_cast<uint32_t>(crc_); }
    uint64_t size() const noexcept { return size_; }

private:
    static constexpr size_t kChunk = 1 << 16, kKeep = 1 << 17;
    // Texts handed over and not yet taken up by the thread: enough that
    // neither side waits for the other's stray slow turn, few enough that
    // memory stays flat.
    static constexpr size_t kQueued = 2, kSpares = 2;
    static constexpr int kStreamError = -1;  // deflate refused its own stream (never seen)

    struct Job {
        std::string text;
        int flush;
    };

    // The text deflated and counted into the CRC; false when deflate fails.
    // On the thread when there is one: it touches no Python object.
    bool deflate_in(const char* data, size_t n, int flush) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        return pump(flush);
    }

    bool pump(int flush) {
        for (;;) {
            if (out_.size() - used_ < kChunk)
                out_.resize(fd_ >= 0 ? used_ + kChunk : std::max(out_.size() * 2, used_ + kChunk));
            z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
            const size_t room = out_.size() - used_;
            z_.avail_out = static_cast<uInt>(room);
            const int status = deflate(&z_, flush);
            if (status == Z_STREAM_ERROR) return false;
            used_ += room - z_.avail_out;
            if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_out != 0) break;
        }
        if (fd_ >= 0 && used_ >= kKeep) spill();
        return true;
    }

    void spill() {
        for (size_t done = 0; done < used_ && error_ == 0;) {
            const ssize_t w = ::pwrite(fd_, out_.data() + done, used_ - done, static_cast<off_t>(spilled_));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) error_ = errno;
            else {
                done += static_cast<size_t>(w);
                spilled_ += static_cast<uint64_t>(w);
            }
        }
        used_ = 0;  // after a failure the bytes are dropped: the save fails anyway
    }

    [[noreturn]] static void raise_failure(int failure) {
        if (failure == ENOMEM) {
            PyErr_NoMemory();
            throw tnx::Raised{};
        }
        tnx::raise(PyExc_RuntimeError, "deflate failed");
    }

    // ---- the thread -------------------------------------------------------------

    // The first text waits (first_) until a second one comes: a short
    // sheet, written in one piece, is deflated at finish() without a
    // thread.
    void hand_over(std::string text, int flush) {
        size_ += text.size();
        if (!worker_.joinable()) {
            if (!first_.has) {
                first_ = {std::move(text), true};
                return;
            }
            jobs_.push_back({std::move(first_.text), Z_NO_FLUSH});
            first_.has = false;
            start();
        }
        queue({std::move(text), flush});
    }

    void start() {
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            tnx::raise(PyExc_RuntimeError, "can't start new thread");
        }
    }

    // A spare text to fill (one the thread is done with, if any).
    std::string spare(size_t room) {
        {
            std::lock_guard lock(m_);
            if (!spares_.empty()) {
                std::string s = std::move(spares_.back());
                spares_.pop_back();
                return s;
            }
        }
        std::string s;
        s.reserve(room);
        return s;
    }

    void queue(Job job) {
        std::unique_lock lock(m_);
        wait_for_thread(lock, [&] { return jobs_.size() < kQueued || failed_; });  // it may be behind
        if (failed_) {
            const int failure = failed_;
            lock.unlock();
            stop();
            raise_failure(failure);
        }
        jobs_.push_back(std::move(job));
        lock.unlock();
        ready_.notify_one();
    }

    // Waits (m_ held by `lock`) until `done()`, without holding the GIL
    // meanwhile: the thread never takes it.
    template <class Done>
    void wait_for_thread(std::unique_lock<std::mutex>& lock, Done&& done) {
        if (done()) return;
        lock.unlock();
        PyThreadState* state = PyEval_SaveThread();
        lock.lock();
        taken_.wait(lock, done);
        lock.unlock();
        PyEval_RestoreThread(state);
        lock.lock();
    }

    // The stream ended (`flush`): on the thread, waited for, when there is one.
    void end(int flush) {
        if (!worker_.joinable()) {
            if (first_.has) {
                first_.has = false;
                if (!deflate_in(first_.text.data(), first_.text.size(), Z_NO_FLUSH)) raise_failure(kStreamError);
                first_.text = std::string();
            }
            if (!pump(flush)) raise_failure(kStreamError);
            return;
        }
        queue({std::string(), flush});
        int failure;
        {
            std::unique_lock lock(m_);
            wait_for_thread(lock, [&] { return (jobs_.empty() && !busy_) || failed_; });
            failure = failed_;
        }
        if (failure) {
            stop();
            raise_failure(failure);
        }
        if (flush == Z_FINISH) worker_.join();
    }

    void stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        ready_.notify_one();
        worker_.join();
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_);
                ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                busy_ = true;
            }
            int failure = 0;
            try {
                if (!deflate_in(job.text.data(), job.text.size(), job.flush)) failure = kStreamError;
            } catch (const std::bad_alloc&) {
                failure = ENOMEM;
            }
            {
                std::lock_guard lock(m_);
                busy_ = false;
                if (failure) failed_ = failure;
                job.text.clear();
                if (spares_.size() < kSpares && job.text.capacity() > 0) spares_.push_back(std::move(job.text));
            }
            taken_.notify_one();
            if (failure || job.flush == Z_FINISH) return;
        }
    }

    z_stream z_{};
    uLong crc_ = 0;
    uint64_t size_ = 0;
    std::string out_;
    size_t used_ = 0;
    int fd_ = -1, error_ = 0;
    uint64_t spilled_ = 0;

    // With a thread: z_, crc_, out_, used_, error_ and spilled_ are its own
    // until it is joined; the rest below is shared under m_.
    const bool background_;
    struct {
        std::string text;
        bool has = false;
    } first_;
    std::thread worker_;
    std::mutex m_;
    std::condition_variable ready_, taken_;
    std::deque<Job> jobs_;
    std::vector<std::string> spares_;
    bool busy_ = false, stopping_ = false;
    int failed_ = 0;
};

}  // namespace xlsx_parts
