// SPDX-License-Identifier: MIT
// Times the window from outside, as a user meets it: the program builds it as main() does and
// watches it only through its widgets (found by object name and type), its settings and the
// event loop.
//
//   velmora_window_bench launch known|search
//       From the window's construction to the first row of its port-map table, then on until
//       the search ends. "known": the settings of this run name a router (the option to open it at
//       once on); "search": no router is remembered. Prints one line of key=value fields.
//   velmora_window_bench stall [SECONDS] [never|slow|none]
//       Loopback only (tools/netns-run): a gateway whose control URL accepts and never answers
//       ("never"), or holds each connection 3 s and closes it unanswered ("slow"). A 10 ms timer
//       records how late each tick fires while the user refreshes, presses buttons, opens menus
//       and the router box, resizes the window. Prints the lateness figures. "none": the same with
//       no router on the network, the baseline of the machine and the window. With
//       VELMORA_BENCH_BLOCK_MS=N the program itself holds the event loop once for N ms: the worst
//       lateness must then show about N.
//
// Both refuse to run without XDG_CONFIG_HOME: the window's settings and saved port maps go to
// the folder it names, never to the user's own.

#include "Translations.h"
#include "Velmora.h"

#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

static void initVelmoraResources() {
    Q_INIT_RESOURCE(velmora);
}

namespace {

QSettings settings() {
    return QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
}

// Runs the event loop until `done` holds or `ms` pass, looking every pollMs.
bool waitUntil(const std::function<bool()>& done, int ms, int pollMs = 1) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    poll.start(pollMs);
    loop.exec();
    return done();
}

template <typename T> T* child(QObject& parent, const char* name) {
    T* found = parent.findChild<T*>(QLatin1String(name));
    if (!found)
        std::fprintf(stderr, "velmora_window_bench: the window has no %s\n", name);
    return found;
}

// The window's workers, so that the program ends only after they did: a window that closes
// lets a worker still waiting on a router go on alone, and it frees itself when done.
std::vector<QPointer<QThread>> workers(QObject& window) {
    std::vector<QPointer<QThread>> out;
    for (QThread* t : window.findChildren<QThread*>())
        out.emplace_back(t);
    return out;
}

bool allGone(const std::vector<QPointer<QThread>>& list) {
    return std::all_of(list.begin(), list.end(), [](const QPointer<QThread>& t) { return t.isNull(); });
}

// Answers a message box with OK, as a user would; false when none is up.
bool answerMessageBox() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return false;
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
    return true;
}

QString quoted(QString text) {
    return QLatin1Char('"') + text.replace(QLatin1Char('\n'), QLatin1String(" | ")) + QLatin1Char('"');
}

int launch(const QElapsedTimer& sinceStart, bool known) {
    {
        QSettings s = settings();
        if (!known)
            s.remove(QStringLiteral("lastRouter"));
        else if (s.value(QStringLiteral("lastRouter/udn")).toString().isEmpty() ||
                 s.value(QStringLiteral("lastRouter/location")).toString().isEmpty()) {
            std::fprintf(stderr, "velmora_window_bench: the settings name no router (lastRouter/udn, "
                                 "lastRouter/location): run once in mode search with them first\n");
            return 2;
        }
        s.setValue(QStringLiteral("start/openLastRouter"), true);
    }
    qint64 firstRowNs = -1;
    qint64 firstRowEpochUs = -1;
    QElapsedTimer clock;
    const qint64 startupMs = sinceStart.elapsed();
    clock.start();
    auto window = std::make_unique<Velmora>(nullptr, Qt::WindowFlags{});
    const qint64 constructedNs = clock.nsecsElapsed();
    // The table is watched through its model from the end of the construction on; a row that is
    // there already counts at once.
    auto* table = child<QTableWidget>(*window, "table");
    auto* combo = child<QComboBox>(*window, "comboBox");
    auto* scan = child<QPushButton>(*window, "btnScan");
    auto* status = child<QLabel>(*window, "status");
    if (!table || !combo || !scan || !status)
        return 2;
    auto markFirstRow = [&] {
        if (firstRowNs < 0 && table->rowCount() > 0) {
            firstRowNs = clock.nsecsElapsed();
            firstRowEpochUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        }
    };
    markFirstRow();
    QObject::connect(table->model(), &QAbstractItemModel::rowsInserted, table, markFirstRow);
    window->show();

    constexpr int waitMs = 30000;
    // The first row; then the end of the search (the scan button comes back), and the listing of
    // the router it chose.
    waitUntil([&] { return firstRowNs >= 0; }, waitMs);
    const QString entryAtFirstRow = combo->currentText();
    const bool idle = waitUntil([&] { return scan->isEnabled() && combo->isEnabled() && table->rowCount() > 0; }, waitMs);
    const qint64 idleNs = clock.nsecsElapsed();
    // A little longer, so that a second listing, if one came, would show in the figures below.
    waitUntil([] { return false; }, 300);

    std::printf("mode=%s first_row_ms=%.1f construct_ms=%.1f startup_ms=%lld idle_ms=%.1f rows=%d entries=%d "
                "entry_at_first_row=%s entry=%s status=%s first_row_epoch_us=%lld\n",
                known ? "known" : "search", firstRowNs < 0 ? -1.0 : firstRowNs / 1e6, constructedNs / 1e6,
                static_cast<long long>(startupMs), idle ? idleNs / 1e6 : -1.0, table->rowCount(), combo->count(),
                quoted(entryAtFirstRow).toUtf8().constData(), quoted(combo->currentText()).toUtf8().constData(),
                quoted(status->text()).toUtf8().constData(), static_cast<long long>(firstRowEpochUs));
    std::fflush(stdout);

    const std::vector<QPointer<QThread>> threads = workers(*window);
    window.reset();
    waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return allGone(threads);
    }, waitMs);
    if (!allGone(threads)) {
        std::fprintf(stderr, "velmora_window_bench: a worker of the window still runs\n");
        std::_Exit(3); // a running QThread must not be destroyed
    }
    return firstRowNs >= 0 && idle ? 0 : 1;
}

// --- stall ---

struct Lateness {
    std::vector<double> ms; // per tick: how much later than its interval after the one before
    std::vector<std::string> before; // the user's last action before each tick
    std::vector<double> cpuMs;       // the GUI thread's CPU time since the tick before
    std::vector<double> queuedMs;    // its time since the tick before waiting for a CPU
    std::vector<double> atMs;        // when the tick came, from the window's construction
};

// The calling thread's CPU time and time spent runnable but waiting for a CPU, in ns, from the
// scheduler's statistics: on a shared machine a late tick is often only a thread that other
// processes kept from running.
class SchedStat {
public:
    SchedStat() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~SchedStat() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SchedStat(const SchedStat&) = delete;
    SchedStat& operator=(const SchedStat&) = delete;
    bool read(long long& cpuNs, long long& queuedNs) const {
        char buf[128];
        const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0)
            return false;
        buf[n] = 0;
        return std::sscanf(buf, "%lld %lld", &cpuNs, &queuedNs) == 2;
    }

private:
    int fd_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

// Where the GUI thread was when the watchdog below asked (a signal handler takes its stack), for
// the first few times its ticks were overdue.
constexpr int stackSlots = 4;
void* caughtStack[stackSlots][64];
std::atomic<int> caughtDepth[stackSlots];
std::string caughtNote[stackSlots];
std::atomic<int> askedSlot{-1};

extern "C" void catchStack(int) {
    const int slot = askedSlot.load();
    if (slot >= 0 && slot < stackSlots && caughtDepth[slot].load() == 0)
        caughtDepth[slot] = backtrace(caughtStack[slot], 64);
}

// Looks at the GUI thread whenever its ticks stop for more than 40 ms and notes what the kernel
// says it is in (state, system call, wait channel): a window blocked on a lock or on the disk
// shows there, a thread only kept from a CPU does not.
class Watchdog {
public:
    explicit Watchdog(pid_t tid) : tid_(tid), thread_([this] { run(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void ticked() { lastTick_ = now(); }
    std::vector<std::string> notes() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    static long long now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::string read(const char* what) const {
        const std::string path = "/proc/self/task/" + std::to_string(tid_) + "/" + what;
        char buf[256] = {};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "?";
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    static std::string syscallName(const std::string& line) {
        const long number = std::strtol(line.c_str(), nullptr, 10);
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
            return line.substr(0, line.find(' '));
        switch (number) {
        case SYS_futex: return "futex";
        case SYS_poll: return "poll";
        case SYS_ppoll: return "ppoll";
        case SYS_read: return "read";
        case SYS_write: return "write";
        case SYS_fsync: return "fsync";
        case SYS_fdatasync: return "fdatasync";
        case SYS_openat: return "openat";
        case SYS_rename: return "rename";
        case SYS_renameat2: return "renameat2";
        case SYS_connect: return "connect";
        case SYS_nanosleep: return "nanosleep";
        case SYS_clock_nanosleep: return "clock_nanosleep";
        default: return "syscall " + std::to_string(number);
        }
    }
    void run() {
        // Real-time, where allowed (root), so that the machine's load does not keep the looker
        // from looking just when the GUI thread is kept from running too.
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        long long noted = -1; // the tick after which the last note was taken
        int samples = 0;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const long long last = lastTick_;
            if (last == 0)
                continue;
            const long long gapMs = (now() - last) / 1000000;
            if (gapMs < 40)
                continue;
            if (noted != last) {
                noted = last;
                samples = 0;
            }
            if (samples >= 4)
                continue;
            ++samples;
            std::string stat = read("stat");
            // The state is the field after the name's closing parenthesis.
            const std::size_t close = stat.rfind(')');
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            const std::string line = read("syscall");
            const std::string note = std::to_string(gapMs) + " ms without a tick: state " + state + ", " +
                                     syscallName(line) + ", wchan " + read("wchan");
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                notes_.push_back(note);
            }
            // Its stack, once per overdue stretch for the first few: who holds the loop and how.
            if (samples == 1 && slots_ < stackSlots) {
                caughtNote[slots_] = note;
                askedSlot = slots_++;
                ::syscall(SYS_tgkill, ::getpid(), tid_, SIGUSR2);
            }
        }
    }

    int slots_ = 0;
    pid_t tid_;
    std::atomic<long long> lastTick_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> notes_;
    std::thread thread_;
};

int stall(int seconds, const std::string& kind) {
    const bool never = kind == "never";
    const bool none = kind == "none";
    using vel::test::FakeGateway;
    using vel::test::FakeSsdpResponder;
    using vel::test::Script;
    using vel::test::ScriptedServer;

    // The connections to the control URL are served one after the other: the first one's stall
    // holds every later one unanswered in the listen queue.
    std::vector<Script> scripts;
    if (never)
        scripts.push_back(Script().expect("\r\n\r\n").stall());
    else
        for (int i = 0; i < 100; ++i)
            scripts.push_back(Script().expect("\r\n\r\n").stall(3000).close());
    auto control = std::make_unique<ScriptedServer>(std::move(scripts));
    FakeGateway gateway;
    const std::string url = "http://127.0.0.1:" + std::to_string(control->port()) + FakeGateway::ipPath;
    gateway.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, url)}, "", "Silent Router"));
    // "none": the same window and user with no router on the network, as the measure's baseline.
    std::optional<FakeSsdpResponder> ssdp;
    if (!none) {
        ssdp.emplace();
        ssdp->addReply(FakeSsdpResponder::igdType, gateway.location());
    }

    QElapsedTimer clock;
    clock.start();
    auto window = std::make_unique<Velmora>(nullptr, Qt::WindowFlags{});
    const double constructMs = clock.nsecsElapsed() / 1e6;
    window->show();
    auto* combo = child<QComboBox>(*window, "comboBox");
    auto* table = child<QTableWidget>(*window, "table");
    auto* load = child<QPushButton>(*window, "btnGetPortMaps");
    auto* scan = child<QPushButton>(*window, "btnScan");
    if (!combo || !table)
        return 2;

    // VELMORA_BENCH_BLOCK_MS=N holds the event loop once for N ms, to see that the measure sees it.
    int blockMs = qEnvironmentVariableIntValue("VELMORA_BENCH_BLOCK_MS");
    // The user: one step every 150 ms, in turns.
    std::string lastAction = "start";
    int loadsTaken = 0;
    int boxes = 0;
    int menusOpened = 0;
    int boxesOpened = 0;
    QPointer<QMenu> openMenu;
    int step = 0;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (answerMessageBox()) {
            ++boxes;
            lastAction = "message box answered";
            return;
        }
        if (openMenu) {
            openMenu->hide();
            openMenu = nullptr;
        }
        if (combo->view()->isVisible())
            combo->hidePopup();
        const QList<QAction*> menus = window->menuBar()->actions();
        switch (step++ % 8) {
        case 0:
            QTest::keyClick(window.get(), Qt::Key_F5);
            lastAction = "F5";
            break;
        case 1:
            if (load && load->isEnabled()) {
                ++loadsTaken;
                load->click();
            }
            lastAction = "Load port maps";
            break;
        case 2:
        case 5: {
            QMenu* menu = menus.isEmpty() ? nullptr : menus[(step / 3) % menus.size()]->menu();
            if (menu) {
                menu->popup(window->mapToGlobal(QPoint(10, 10)));
                openMenu = menu;
                menusOpened += menu->isVisible() ? 1 : 0;
            }
            lastAction = "menu";
            break;
        }
        case 3:
            window->grab(); // a full paint of the window and its children
            lastAction = "paint";
            if (blockMs > 0) {
                // The measure's own check: the event loop held once for blockMs.
                QThread::msleep(static_cast<unsigned long>(blockMs));
                blockMs = 0;
                lastAction = "the check's block";
            }
            break;
        case 4:
            window->resize(window->size() + (step % 16 < 8 ? QSize(24, 16) : QSize(-24, -16)));
            lastAction = "resize";
            break;
        case 6:
            combo->showPopup();
            boxesOpened += combo->view()->isVisible() ? 1 : 0;
            lastAction = "router box";
            break;
        case 7:
            QTest::keyClick(table, Qt::Key_R, Qt::ControlModifier);
            lastAction = "Ctrl+R";
            break;
        }
    });

    Lateness late;
    QElapsedTimer tickClock;
    qint64 lastTick = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    constexpr int intervalMs = 10;
    const SchedStat sched;
    // backtrace() loads its unwinder on first use, which must not happen in the handler.
    void* warmUp[4];
    backtrace(warmUp, 4);
    struct sigaction action {};
    action.sa_handler = catchStack;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    Watchdog watchdog(static_cast<pid_t>(::syscall(SYS_gettid)));
    long long lastCpu = 0;
    long long lastQueued = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = tickClock.nsecsElapsed();
        long long cpu = 0;
        long long queued = 0;
        sched.read(cpu, queued);
        watchdog.ticked();
        if (lastTick >= 0) {
            late.ms.push_back(std::max(0.0, (now - lastTick) / 1e6 - intervalMs));
            late.before.push_back(lastAction);
            late.cpuMs.push_back((cpu - lastCpu) / 1e6);
            late.queuedMs.push_back((queued - lastQueued) / 1e6);
            late.atMs.push_back(clock.nsecsElapsed() / 1e6);
        }
        lastTick = now;
        lastCpu = cpu;
        lastQueued = queued;
    });
    tickClock.start();
    ticker.start(intervalMs);
    user.start(150);

    // The search first (its 5 s and the wait for the routers' addresses), then SECONDS with the
    // router in the box and its questions unanswered.
    const bool listed = none ? waitUntil([&] { return scan && scan->isEnabled(); }, 30000, 10)
                             : waitUntil([&] { return combo->count() > 0; }, 30000, 10);
    const double inBoxMs = clock.nsecsElapsed() / 1e6;
    {
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    user.stop();
    ticker.stop();
    for (const std::string& note : watchdog.notes())
        std::printf("  %s\n", note.c_str());
    for (int slot = 0; slot < stackSlots; ++slot)
        if (caughtDepth[slot].load() > 0) {
            std::printf("  the GUI thread's stack when asked (%s):\n", caughtNote[slot].c_str());
            std::fflush(stdout);
            backtrace_symbols_fd(caughtStack[slot], caughtDepth[slot].load(), STDOUT_FILENO);
        }
    const QString entry = combo->count() > 0 ? combo->itemText(0) : QString();
    const QString statusText = window->findChild<QLabel*>(QStringLiteral("status"))
                                   ? window->findChild<QLabel*>(QStringLiteral("status"))->text()
                                   : QString();
    const int accepted = control->connectionsAccepted();
    const bool scanIdle = scan && scan->isEnabled();

    // Closing never waits for the router.
    const std::vector<QPointer<QThread>> threads = workers(*window);
    QElapsedTimer closeClock;
    closeClock.start();
    window.reset();
    const double closeMs = closeClock.nsecsElapsed() / 1e6;
    // The router lets go; the workers end and free themselves.
    control.reset();
    waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return allGone(threads);
    }, 60000, 10);

    std::size_t worst = 0;
    for (std::size_t i = 1; i < late.ms.size(); ++i)
        if (late.ms[i] > late.ms[worst])
            worst = i;
    // The lateness that waiting for a CPU does not explain: what the window itself held.
    std::vector<double> own(late.ms.size());
    for (std::size_t i = 0; i < late.ms.size(); ++i)
        own[i] = std::max(0.0, late.ms[i] - late.queuedMs[i]);
    const double ownWorst = own.empty() ? 0.0 : *std::max_element(own.begin(), own.end());
    // The five latest ticks: when, and what the GUI thread did meanwhile.
    std::vector<std::size_t> order(late.ms.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return late.ms[a] > late.ms[b]; });
    for (std::size_t k = 0; k < std::min<std::size_t>(5, order.size()); ++k) {
        const std::size_t i = order[k];
        std::printf("  late %.1f ms at %.0f ms after \"%s\": GUI thread on a CPU %.1f ms, waiting for one %.1f ms\n",
                    late.ms[i], late.atMs[i], late.before[i].c_str(), late.cpuMs[i], late.queuedMs[i]);
    }
    const int over100 = static_cast<int>(std::count_if(late.ms.begin(), late.ms.end(), [](double v) { return v > 100; }));
    std::printf("stall=%s seconds=%d ticks=%zu worst_ms=%.1f worst_after=\"%s\" worst_cpu_ms=%.1f worst_queued_ms=%.1f "
                "p99_ms=%.1f p50_ms=%.1f over_100ms=%d own_worst_ms=%.1f own_p99_ms=%.1f "
                "construct_ms=%.1f close_ms=%.1f router_in_box_ms=%.0f entry=%s status=%s control_connections=%d "
                "loads_taken=%d menus_opened=%d router_box_opened=%d message_boxes=%d search_over=%s\n",
                kind.c_str(), seconds, late.ms.size(), late.ms.empty() ? 0.0 : late.ms[worst],
                late.ms.empty() ? "" : late.before[worst].c_str(), late.ms.empty() ? 0.0 : late.cpuMs[worst],
                late.ms.empty() ? 0.0 : late.queuedMs[worst], percentile(late.ms, 0.99), percentile(late.ms, 0.5),
                over100, ownWorst, percentile(own, 0.99), constructMs, closeMs, listed ? inBoxMs : -1.0,
                quoted(entry).toUtf8().constData(), quoted(statusText).toUtf8().constData(), accepted, loadsTaken,
                menusOpened, boxesOpened, boxes, scanIdle ? "yes" : "no");
    std::fflush(stdout);
    if (!allGone(threads)) {
        std::fprintf(stderr, "velmora_window_bench: a worker of the window still runs\n");
        std::_Exit(3);
    }
    return listed ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: velmora_window_bench launch known|search\n"
                         "       velmora_window_bench stall [SECONDS] [never|slow|none]\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    if (mode != "launch" && mode != "stall")
        return usage();
    if (mode == "launch" && (argc != 3 || (std::strcmp(argv[2], "known") && std::strcmp(argv[2], "search"))))
        return usage();
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    if (config.isEmpty()) {
        std::fprintf(stderr, "velmora_window_bench: set XDG_CONFIG_HOME to a folder of this run\n");
        return 2;
    }
    // The offscreen platform's notes on what it cannot do (raise, grab the keyboard) say
    // nothing here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        if (!text.startsWith(QLatin1String("This plugin does not support")))
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // As main() does.
    QApplication::setStyle(QStringLiteral("plastique"));
    QApplication app(argc, argv);
    initVelmoraResources();
    Translations translations(QLocale(), Translations::folders(QCoreApplication::applicationDirPath()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLocal8Bit(config));

    if (mode == "launch")
        return launch(sinceStart, std::strcmp(argv[2], "known") == 0);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string kind = argc > 3 ? argv[3] : "never";
    if (seconds <= 0 || (kind != "never" && kind != "slow" && kind != "none"))
        return usage();
    return stall(seconds, kind);
}
