// stb-update-cli: updates from the command line, for scripts and production lines. A single run
// is the dialog's own update on the console backend: the port is opened first, then the worker
// runs. --station runs one channel per port, box after box.
#include "afxconsole.h"
#include "afxstart.h"
#include "station_os.h"
#include "line_mode.h"
#include "list_ports.h"
#include "record_file.h"
#include "port_device.h"
#include "records_report.h"
#include "records_verify.h"
#include "image_trust.h"
#include "run_record.h"
#include "single_view.h"
#include "slot.h"
#include "station.h"
#include "station_options.h"
#include "station_service.h"
#include "station_signer.h"
#include "station_upload.h"
#include "stb_version.h"
#include "update_dlg.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace cli;
using namespace station;

// Kept by hand, because CHelpFormatter prints this block where CLI11 would build a usage line from
// the declared options: an option added in AddOptions does not appear here until it is written in.
// --help prints it; a usage error goes through Usage, which has a shorter text of its own.
constexpr char kUsage[] =
    "usage: stb-update-cli --port PORT FILE [--record FILE]\n"
    "                      [--trusted-key FILE]... [--trusted-keys DIR] [--signature FILE]\n"
    "       stb-update-cli --station --port PORT[,PORT...] [--port PORT]\n"
    "                      [--slot NAME=PORT]... [--once | --count N] [--json]\n"
    "                      [--record FILE [--records-db URI]] [--station-name NAME]\n"
    "                      [--operator NAME] [--require-serial] [--state-dir DIR]\n"
    "                      [--station-key FILE] [--trusted-key FILE]... [--trusted-keys DIR]\n"
    "                      FILE\n"
    "       stb-update-cli --station --port PORT... --listen [HOST:]PORT [--token-file FILE]\n"
    "                      [--tls-cert FILE --tls-key FILE | --allow-plain-http]\n"
    "                      [--allow-host NAME]... [--state-dir DIR] [FILE]\n"
    "       stb-update-cli --config FILE ...\n"
    "       stb-update-cli --verify-records FILE... [--trusted-keys PATH]\n"
    "                      [--state-dir DIR | --records-db URI] [--json]\n"
    "       stb-update-cli --station-key-show [--state-dir DIR | --station-key FILE]\n"
    "       stb-update-cli --report FILE... [--station NAME]... [--since TIME]\n"
    "                      [--until TIME]\n"
    "                      [--by day|hour|station|slot|port|outcome|file|operator]\n"
    "                      [--csv | --json]\n"
    "       stb-update-cli --upload-records FILE... --records-db URI\n"
    "       stb-update-cli --line --config FILE --listen [HOST:]PORT [--token-file FILE]\n"
    "       stb-update-cli --list-ports [--json] | --help | --version\n";

// Reaches the help by way of main, which gives it to CLI::App, and CHelpFormatter::make_usage,
// which prints it under the usage block.
constexpr char kDescription[] =
    "Writes the update FILE into the flash of a set-top box on the serial port PORT.";

// Stands in the help's footer between PortHelp's text and the part on the records database.
// Scripts go by the exit codes listed here, so a change to what RunSingle or another mode returns
// has to be carried over. The text ends with a line break and kRecordsDbHelp begins with one,
// which leaves a blank line between the two.
constexpr char kFooter[] =
    "A single run shows every message on a line of its own. On a terminal the status\n"
    "line and a progress bar are redrawn in place; otherwise each status change is one\n"
    "line. Ctrl+C stops the update (the box may then need another update); a second\n"
    "Ctrl+C ends the program at once.\n"
    "\n"
    "--station runs one channel per port: each waits for a box, updates it, waits until\n"
    "it has been removed and takes the next. The first Ctrl+C (or SIGTERM, or SIGHUP when\n"
    "the terminal is closed) stops taking new boxes and lets running updates finish: their\n"
    "records are written and their ports released. A second one stops them.\n"
    "\n"
    "--slot NAME=PORT names a channel and binds it to PORT, best a /dev/serial/by-path\n"
    "link: it stays with the USB socket whatever ttyUSB number the adapter gets, and is\n"
    "followed again whenever the channel opens its port. Slots and --port may be mixed:\n"
    "the --port channels come first, then the slots, each in the order given. A config\n"
    "file (--config) takes the options by their long names, and its [slots] section one\n"
    "NAME=PORT line per slot (--slot on the command line replaces them).\n"
    "\n"
    "Exit status: 0 success (station: no box failed, also when its operator ended a run\n"
    "without --once or --count); 1 update file rejected; 2 box not found or version error;\n"
    "3 digest error; 4 transfer error; 5 port could not be opened; 6 (station) a box\n"
    "failed or was refused; 7 a record could not be written (the box's own result is still\n"
    "shown); 64 usage error; 130 stopped by Ctrl+C, SIGTERM or SIGHUP (station: --once or\n"
    "--count interrupted before it was met; the summary says what was missing).\n"
    "\n"
    "--listen serves the station's HTTP API (and its web page) while the program runs; the\n"
    "station then stays, idle, after it stops, until the program is ended, and it may be\n"
    "started again over the API. Without a HOST it listens on 127.0.0.1 only; any other\n"
    "address needs --token-file (a file holding the token that every request must bear:\n"
    "Authorization: Bearer TOKEN) and HTTPS (--tls-cert, --tls-key), or --allow-plain-http\n"
    "to send the token in the clear (a warning says so at the start). The token and key\n"
    "files must belong to the user the station runs as (or root), be no links, and be\n"
    "private (chmod 600). Under systemd they come as credentials (LoadCredential=): token,\n"
    "tls-cert and tls-key in $CREDENTIALS_DIRECTORY are used unless the options name other\n"
    "files. With a token, --allow-host NAME (repeatable) adds a host name the station\n"
    "answers to beyond the loopback names (the name browsers reach it by). An update file\n"
    "uploaded over the API is kept in the state folder (--state-dir; else $STATE_DIRECTORY,\n"
    "else the user's state folder) and used from the next start, also after the program is\n"
    "started again. SIGTERM then stops as the first Ctrl+C does, and aborts the running\n"
    "updates after --stop-grace seconds (default 60). --config reads any of these options\n"
    "from an INI file (name = value lines; command-line options win).\n"
    "\n"
    "--verify-records checks that no record of a station was changed, removed or inserted\n"
    "since it was written, and names the first line that was: exit status 0 when nothing\n"
    "was found wrong, 1 otherwise. A chain alone can be recomputed by anyone: with\n"
    "--trusted-keys (the stations' public keys: a key file or a folder of *.pub files) each\n"
    "station's signatures are checked too, and with the station's head (--state-dir DIR, or\n"
    "--records-db URI for every station's) records missing at the end are named.\n"
    "A station with --record signs its records with its own key: the state folder's\n"
    "station.key (made at the first start; --state-dir, else $STATE_DIRECTORY, else the\n"
    "user's state folder), --station-key FILE, or the credential station-key under systemd.\n"
    "--station-key-show prints its public key's line, which is a key file for --trusted-keys.\n"
    "--report counts boxes, yield and phase times of record\n"
    "files, of every station or of those --station names; TIME is local time (TZ) unless\n"
    "it ends in Z or an offset: 2026-12-16, 2026-12-16T08:00, 2026-12-16T07:00:00Z,\n"
    "2026-12-16T08:00:00+01:00. --since takes records that ended at it or later, --until\n"
    "those that ended before it. --by slot names slots STATION/SLOT when the records are\n"
    "of several stations; --by file groups by the update file's SHA-256, its names shown.\n"
    "\n"
    "--trusted-key FILE (a minisign public key, repeatable) and --trusted-keys DIR (every\n"
    "*.pub in it) name the release keys an update file must be signed by, with minisign\n"
    "(minisign -Sm FILE writes FILE.minisig beside it; --signature names another). Then a\n"
    "file without a signature, signed by another key or changed since it was signed is\n"
    "refused before any port is opened (exit status 1; a station does not start), and the\n"
    "key id and the trusted comment go into every record. Without them nothing is checked.\n"
    "A service reads the keys again at each upload: a key put into or taken out of the\n"
    "folder counts from the next upload on.\n";

constexpr char kRecordsDbHelp[] =
    "\n"
    "--records-db URI sends the station's records to a PostgreSQL database (the table\n"
    "stb_records, made on first use) while boxes are updated; the record file stays the\n"
    "first place a record goes, and a cursor beside it (FILE.db-cursor) says how far the\n"
    "database has them, so a database that is down only delays them. --upload-records\n"
    "sends existing record files and exits: 0 when every record is in, 7 otherwise. URI\n"
    "is libpq's: postgresql://user@host[:port]/dbname[?sslmode=verify-full...] or\n"
    "key=value words. Secrets (password, sslpassword) come from ~/.pgpass, PGPASSFILE or a\n"
    "service file (PGSERVICEFILE), never from the URI, which is seen in the process list.\n";

// --help's part on the records database: what it does, or why this build has none.
std::string RecordsDbHelp() {
    // The second form is one sentence built around the reason, so UnavailableReason's text has to
    // read on after the colon; the full stop is added here.
    return recordsdb::Available() ? std::string(kRecordsDbHelp)
                                  : "\n--records-db, --upload-records: " +
                                        std::string(recordsdb::UnavailableReason()) + ".\n";
}

// The line that ends a stopped run names what stopped it.
const char* StopLine(afxconsole::Interrupt cause) {
    // Without a default label, a compiler that checks enum switches can point out a cause added
    // later. The line after the switch serves a value that matches no case.
    switch (cause) {
    case afxconsole::Interrupt::CtrlC:
        return "Stopped by Ctrl+C.";
    case afxconsole::Interrupt::CtrlBreak:
        return "Stopped by Ctrl+Break.";
    case afxconsole::Interrupt::Terminate:
        return "Stopped by SIGTERM.";
    case afxconsole::Interrupt::ConsoleClosed:
        return "Stopped: the console was closed.";
    }
    return "Stopped.";
}

// --help shows the usage block above once, in place of the one CLI11 would make.
class CHelpFormatter : public CLI::Formatter {
public:
    // Empty because make_usage prints the description already; with CLI11's own version it would
    // appear twice.
    std::string make_description(const CLI::App*) const override { return std::string(); }
    // kUsage ends with a line break, so the one added here makes the blank line before the
    // description.
    std::string make_usage(const CLI::App* app, std::string) const override {
        return std::string(kUsage) + "\n" + app->get_description() + "\n";
    }
};

// Returns the exit code instead of ending the program, so a caller can write return Usage(...) and
// its local objects are still destroyed. The text goes to stderr, which keeps stdout free for
// lists, JSON and reports.
int Usage(const std::string& problem) {
    // The problem, and where the whole usage is: a page of it would hide the one line that
    // matters.
    std::fprintf(stderr,
                 "stb-update-cli: %s\nusage: stb-update-cli --port PORT FILE | --station ... | "
                 "--report FILE... | --verify-records FILE...; try --help\n",
                 problem.c_str());
    return kExitUsage;
}

// "com3" is "COM3": port names are not case-sensitive where Windows names them.
std::string NormalisedPort(std::string port) {
    // The length test comes first: it guards the three indexed letters and asks for at least one
    // character after them, and the rest must be digits. So "com12" becomes "COM12", while "com",
    // "com3a" and "/dev/ttyUSB0" come back unchanged. No platform is tested. RunStationMode
    // compares ports as text, which is why --port and --slot values both pass through here.
    if (port.size() > 3 && (port[0] == 'c' || port[0] == 'C') &&
        (port[1] == 'o' || port[1] == 'O') && (port[2] == 'm' || port[2] == 'M') &&
        port.find_first_not_of("0123456789", 3) == std::string::npos) {
        port[0] = 'C';
        port[1] = 'O';
        port[2] = 'M';
    }
    return port;
}

// With trusted keys, the file must be signed by one of them: checked before any port is opened,
// and again on the bytes the run loads (the file may change in between).
bool CheckFileSigned(const CImageTrust& trust, const std::string& file,
                     const std::string& signaturePath, CSignedBy& signedBy) {
    std::string reason;
    // A refusal is printed here, so the caller has just the exit code left to return. signedBy
    // names the signer in the line below; the hook set by CheckLoadedFile overwrites it later with
    // the signer of the loaded bytes.
    if (!trust.VerifyPath(file, signaturePath, signedBy, reason)) {
        std::printf("%s\n", RefusedFileMessage(reason).c_str());
        return false;
    }
    std::printf("The update file is %s.\n", SignedByText(signedBy.keyId, signedBy.comment).c_str());
    // Flushed because stdout is buffered when it is a pipe: a reader should see the signer before
    // the run starts, not when it is over.
    std::fflush(stdout);
    return true;
}

// The run checks the bytes it loaded; the signer it saw then is the one the record names.
void CheckLoadedFile(CUpdateDlg& dlg, const CImageTrust& trust, const std::string& signaturePath,
                     CSignedBy& signedBy) {
    // The hook keeps references, not copies, so trust, signaturePath and signedBy must outlive the
    // run. RunSingle sees to that: they are its parameters or variables declared before dlg.
    dlg.m_pfnCheckFile = [&trust, &signaturePath, &signedBy](
                             const std::uint8_t* data, std::size_t size, std::string& reason) {
        // A separate result, so that a refusal leaves signedBy as it was.
        CSignedBy again;
        if (!trust.VerifyFile(data, size, signaturePath, again, reason)) {
            return false;
        }
        signedBy = again;
        return true;
    };
}

// The handler's thread outlives the run: it reaches the window only while the run is on, under
// the lock that ends that.
struct CRunStop {
    // Guards the two members below, which the handler's thread and WaitForRunEnd share.
    std::mutex mutex;
    // Set while the run is on; null tells a late handler call that the window may be gone.
    CUpdateDlg* pDlg = nullptr;
    // Keeps this start value when the run ends without an interrupt. RunSingle passes it to
    // StopLine if the run was stopped.
    afxconsole::Interrupt cause = afxconsole::Interrupt::CtrlC;
};

// The first interrupt stops the run at its next read, write or pause; a second one ends the
// program at once. Answers what interrupted the run (Ctrl+C when nothing did).
afxconsole::Interrupt WaitForRunEnd(CUpdateDlg& dlg) {
    // Shared rather than a plain local: the installed handler holds its own copy of the pointer
    // and may be called after this function has returned. It then still finds the state, with pDlg
    // null.
    const auto stop = std::make_shared<CRunStop>();
    stop->pDlg = &dlg;
    afxconsole::InstallInterruptHandler(
        [stop](afxconsole::Interrupt what) {
            // Held for the whole call, so the window cannot go away between the null test and the
            // last use of pDlg: WaitForRunEnd needs the same lock to clear the pointer, and
            // RunSingle destroys the window after that.
            std::lock_guard<std::mutex> lock(stop->mutex);
            stop->cause = what;
            // A run that is already over is left alone, so "Stopping..." does not overwrite its
            // last status.
            if (stop->pDlg != nullptr && stop->pDlg->m_run.IsRunning()) {
                stop->pDlg->m_run.RequestStop();
                stop->pDlg->m_ctlStatus.SetWindowText("Stopping...");
            }
        },
        kExitStopped);
    // Waits without the lock. Holding it here would block the handler, and no interrupt could stop
    // the run.
    dlg.m_run.WaitEnded();
    // Taken once the run has ended: a handler call under way finishes first, and a later one finds
    // pDlg null. After this function returns, the caller may destroy the window.
    std::lock_guard<std::mutex> lock(stop->mutex);
    stop->pDlg = nullptr;
    return stop->cause;
}

// Answers false when the record could not be written; it is then shown on stderr instead.
bool WriteRunRecord(CRecordFile& records, const std::string& recordPath, const CUpdateDlg& dlg,
                    const std::string& port, const std::string& file, const CSignedBy& signedBy) {
    // The path is made absolute, so the record still names the file when it is read from another
    // folder.
    CRecordContext context{HostName(), AbsolutePath(file), std::string()};
    context.signerKeyId = signedBy.keyId;
    context.signedComment = signedBy.comment;
    // Made into text once, so that what stderr shows after a failed write is exactly the line the
    // file should have received.
    const std::string record = MakeRecord(dlg, context, port, dlg.m_strLastMessage.Str()).dump();
    const CAppendResult written = records.AppendLine(record);
    // Looked at apart from ok, so a warning is shown for a record that was written as well as for
    // one that was not.
    if (!written.warning.empty()) {
        std::fprintf(stderr, "stb-update-cli: %s\n", written.warning.c_str());
    }
    if (!written.ok) {
        // The box's own result has been shown; the record is not lost with the process.
        std::fprintf(stderr,
                     "stb-update-cli: the record could not be written to %s (%s); here it "
                     "is:\n%s\n",
                     recordPath.c_str(), written.reason.c_str(), record.c_str());
        return false;
    }
    return true;
}

// One update on one port, as the dialog runs it.
int RunSingle(const std::string& port, const std::string& file, const std::string& recordPath,
              const CImageTrust& trust, const std::string& signature) {
    // The order spares the box: the signature is checked first, then the record file is opened,
    // then the window is made, and StartRun comes last. A failure in the first two steps returns
    // before anything has been started. Without trusted keys signedBy stays empty, and
    // WriteRunRecord passes on an empty signer.
    CSignedBy signedBy;
    const std::string signaturePath = SignaturePathFor(file, signature);
    if (trust.Enabled() && !CheckFileSigned(trust, file, signaturePath, signedBy)) {
        return kExitFileRejected;
    }
    CRecordFile records;
    // Opened up front, so that a path which cannot be opened is found now and not after the box
    // has been flashed. It counts as a usage error (64), whereas a failed write after the run
    // gives kExitRecordFailed.
    if (!recordPath.empty()) {
        std::string reason;
        if (!records.Open(recordPath, reason)) {
            return Usage("cannot open the record file " + recordPath + ": " + reason);
        }
    }

    CUpdateDlg dlg;
    afxconsole::CreateDialogWindow(dlg);
    dlg.m_strFile = file.c_str();
    dlg.m_strPort = port.c_str();
    // FALSE carries the members into the window's controls, as in MFC, so this has to follow the
    // two assignments.
    dlg.UpdateData(FALSE);
    // The hook must be in place before StartRun, or the run could load its bytes without the
    // second check.
    if (trust.Enabled()) {
        CheckLoadedFile(dlg, trust, signaturePath, signedBy);
    }

    // Shown from here on: what the run does, not the window's start state.
    CSingleRunView view(afxconsole::StdoutIsTerminal(), afxconsole::TerminalColumns());
    // The observer refers to view, a local variable. Both ways out below destroy the window while
    // view still exists; a return added in between has to do the same.
    afxconsole::SetWindowObserver(dlg, [&view](const afxconsole::Event& e) { view(e); });

    // The lambda limits the life of mainWnd to the call of StartRun and still lets started be
    // const.
    const StartResult started = [&] {
        CThreadMainWnd mainWnd(&dlg);
        return dlg.StartRun();
    }();
    // No run has begun, so there is nothing to wait for and no record to write. A port that could
    // not be opened gives 5, any other failed start 4.
    if (started != StartResult::Started) {
        view.Finish(false);
        afxconsole::DestroyDialogWindow(dlg);
        return started == StartResult::PortFailed ? kExitPortError : kExitTransferError;
    }
    const afxconsole::Interrupt cause = WaitForRunEnd(dlg);
    // Read after WaitForRunEnd, when the run is over and its outcome is settled.
    const RunOutcome outcome = dlg.m_outcome;
    view.Finish(outcome == RunOutcome::Success);
    // The tests go from left to right, with WriteRunRecord last. Without --record, or when the
    // update file was rejected, nothing is written and nothing counts as lost.
    const bool recordLost = records.IsOpen() && outcome != RunOutcome::FileRejected &&
                            !WriteRunRecord(records, recordPath, dlg, port, file, signedBy);
    afxconsole::DestroyDialogWindow(dlg);
    // These lines follow view.Finish, so they stand below the finished status display. dlg
    // outlives its window, which is why m_bStreamBegun and m_endPhase can still be read here.
    if (outcome == RunOutcome::Stopped) {
        std::printf("%s\n", StopLine(cause));
        if (dlg.m_bStreamBegun) {
            std::printf("The update was cut off: the box may need another update.\n");
        }
    }
    // A lost record outranks the run's own result: a successful update whose record could not be
    // written gives 7, not 0. What happened to the box is then told by the messages, not by the
    // exit status.
    return recordLost ? kExitRecordFailed : ExitCodeFor(outcome, dlg.m_endPhase);
}

// The heads --verify-records compares with: a state folder's, or the records database's.
bool VerifyHeads(const std::string& stateDir, const std::string& recordsDb, CVerifyOptions& verify,
                 std::string& problem) {
    // With neither option the answer is true and haveHeads is left alone, so the records are
    // checked without heads. On false, problem holds the text for the user, which ReadRecords
    // hands to Usage.
    if (!stateDir.empty() && !recordsDb.empty()) {
        problem = "--state-dir and --records-db exclude each other (each gives the heads)";
        return false;
    }
    if (!stateDir.empty()) {
        verify.haveHeads = true;
        verify.headsFrom = stateDir;
        if (!service::ReadStateHeads(stateDir, verify.heads, problem)) {
            problem = "--state-dir: " + problem;
            return false;
        }
        return true;
    }
    if (!recordsDb.empty()) {
        // Checked first, so a URI that is refused is reported without asking the database.
        if (!recordsdb::CheckUri(recordsDb, problem)) {
            problem = "--records-db: " + problem;
            return false;
        }
        verify.haveHeads = true;
        verify.headsFrom = "the records database";
        if (!recordsdb::ReadHeads(recordsDb, verify.heads, problem)) {
            problem = "--records-db: " + problem;
            return false;
        }
    }
    return true;
}

// What the command line asks for: the station's options (the table every face of the station
// reads) and the console's other modes.
struct CCommandLine {
    host::CStationArguments station;
    bool stationMode = false;
    bool version = false;
    bool listPorts = false;
    bool stationKeyShow = false;
    bool csv = false;
    // Set by main before it calls AddOptions, which chooses the form of --station by it.
    bool reporting = false; // --report: --station NAME names the stations reported on
    std::vector<std::string> verifyFiles;
    std::vector<std::string> uploadFiles;
    CReportOptions report;

    // A reference into station, not a copy: what ReadPortsAndService changes through it is what
    // the run modes later see.
    CStationOptions& Options() { return station.options; }
    // True when an option was given that makes sense for a report alone. --json is left out
    // because --verify-records, --list-ports and --station take it too.
    bool ReportOnly() const {
        return !report.since.empty() || !report.until.empty() || !report.by.empty() || csv;
    }
};

// The console's options: the station's table and the other modes' (a table).
void AddOptions(CLI::App& app, CCommandLine& c) {
    // CLI11 keeps references to the fields of c and fills them while parsing, so c must stay alive
    // until app.parse has returned. c.reporting has to be set before this call, as the shape of
    // --station depends on it.
    app.set_help_flag("-h,--help", "this text");
    app.formatter(std::make_shared<CHelpFormatter>());
    app.footer(std::string(PortHelp()) + "\n" + kFooter + RecordsDbHelp() + LineHelp());
    // Bound to no variable, since main hands a --line run to RunLineMode before this parser is
    // made. It is declared for --line --help, which AsksForLine leaves to this parser, so that the
    // help can list it.
    app.add_flag("--line", "serve the page of a production line (see below)");
    host::AddStationOptions(app, c.station, host::Face::Console);
    // --station asks for a station; beside --report it names the stations to report on. Which
    // one it is must be known before the options are read: a flag takes no NAME.
    if (c.reporting) {
        // One NAME for each --station. Without allow_extra_args(false), a vector option in CLI11
        // goes on taking the words after it, and --station A FILE would make FILE a second name.
        app.add_option("--station", c.report.stations, "report: only this station's records")
            ->type_name("NAME")
            ->allow_extra_args(false);
    } else {
        app.add_flag("--station", c.stationMode,
                     "update box after box on every port given; with --report, --station NAME "
                     "reports that station's records only (repeatable)");
    }
    app.add_option("--upload-records", c.uploadFiles,
                   "send these record files to the --records-db database, then exit")
        ->type_name("FILE...");
    app.add_flag("--list-ports", c.listPorts,
                 "the serial ports present, one a line: name, description, VID:PID and serial "
                 "number when known");
    // expected(1, -1) asks for one value and sets no upper limit, so the option takes the file
    // names that follow it. --report below works the same way.
    app.add_option("--verify-records", c.verifyFiles,
                   "check the chains of record files; names the first line changed, removed or "
                   "inserted")
        ->type_name("FILE")
        ->expected(1, -1);
    app.add_option("--report", c.report.files, "boxes, yield and phase times of record files")
        ->type_name("FILE")
        ->expected(1, -1);
    app.add_option("--since", c.report.since, "report: records that ended at TIME or later")
        ->type_name("TIME");
    app.add_option("--until", c.report.until, "report: records that ended before TIME")
        ->type_name("TIME");
    // A word outside ReportGroupings fails during the parse and reaches the user through main's
    // ParseError handler, so later code does not have to test it again.
    app.add_option("--by", c.report.by, "report: one group per day, hour, station, ...")
        ->type_name("WHAT")
        ->check(CLI::IsMember(ReportGroupings()));
    app.add_flag("--csv", c.csv, "report: CSV, one row per group and one for all");
    app.add_flag("--version", c.version, "the program's version");
    // Signed records: the station's key, its public half, and the keys a check trusts.
    app.add_flag("--station-key-show", c.stationKeyShow,
                 "print the station's public key (one line: a key file for --trusted-keys)");
}

// --station-key-show: the station's public key.
int ShowStationKey(CCommandLine& c) {
    const CStationOptions& o = c.Options();
    // A command line that also asks for an update, a station or a look at records is refused
    // rather than half obeyed.
    if (!o.ports.empty() || !o.file.empty() || c.stationMode || !c.verifyFiles.empty() ||
        !c.report.files.empty() || !o.recordPath.empty()) {
        return Usage("--station-key-show takes --state-dir or --station-key only");
    }
    std::string text;
    std::string problem;
    // A folder given with --state-dir wins over the default one. The lookup gets this folder
    // together with --station-key.
    const std::string stateDir =
        o.service.stateDir.empty() ? service::DefaultStateDir() : o.service.stateDir;
    if (!service::StationPublicKeyText(o.stationKey, stateDir, text, problem)) {
        // Printed directly and not through Usage, whose hint on the command line would not help
        // with a key that cannot be read. The exit status is 64 all the same.
        std::fprintf(stderr, "stb-update-cli: %s\n", problem.c_str());
        return kExitUsage;
    }
    std::printf("%s", text.c_str());
    return kExitSuccess;
}

// --verify-records and --report: reading records touches no port and takes no update file.
int ReadRecords(CCommandLine& c) {
    const CStationOptions& o = c.Options();
    const host::CStationArguments& a = c.station;
    // Options that belong to an update or a station are refused first, for both modes. After that
    // the branch for --verify-records and the part for --report each turn away options that go
    // with the other.
    if (!o.ports.empty() || !o.file.empty() || c.stationMode || c.listPorts || o.once ||
        o.count != 0 || !o.recordPath.empty() || !o.stationName.empty() || !o.stationKey.empty()) {
        return Usage("--verify-records and --report read record files only");
    }
    if (!c.verifyFiles.empty() && !c.report.files.empty()) {
        return Usage("--verify-records and --report exclude each other");
    }
    std::string problem;
    if (!c.verifyFiles.empty()) {
        if (c.ReportOnly()) {
            return Usage("--since, --until, --by and --csv are --report options");
        }
        CVerifyOptions verify;
        if (!VerifyHeads(o.service.stateDir, o.recordsDb, verify, problem)) {
            return Usage(problem);
        }
        verify.files = c.verifyFiles;
        verify.json = o.json;
        // The stations' keys: one key file or folder of them.
        if (a.trustedKeys.size() + a.trustedKeyDirs.size() > 1) {
            return Usage("--verify-records takes one --trusted-keys PATH (a key file or a "
                         "folder of them)");
        }
        verify.trustedKeys = !a.trustedKeyDirs.empty() ? a.trustedKeyDirs.front()
                             : !a.trustedKeys.empty()  ? a.trustedKeys.front()
                                                       : std::string();
        // kExitUsage means that problem holds something to tell the user; any other code is the
        // result of the check and is passed on as it is. ReportRecords is treated the same way
        // below.
        const int code = VerifyRecords(verify, stdout, problem);
        return code == kExitUsage ? Usage(problem) : code;
    }
    if (!a.trustedKeys.empty() || !a.trustedKeyDirs.empty() || !o.signature.empty()) {
        return Usage("trusted keys go with --verify-records, not with --report");
    }
    if (!o.service.stateDir.empty() || !o.recordsDb.empty()) {
        return Usage("--report reads record files only (--state-dir and --records-db are "
                     "not its options)");
    }
    // Has to stand before the format is chosen: there --csv is looked at first and would win over
    // --json without a word.
    if (c.csv && o.json) {
        return Usage("--csv and --json exclude each other");
    }
    c.report.format = c.csv ? ReportFormat::Csv : o.json ? ReportFormat::Json : ReportFormat::Text;
    const int code = ReportRecords(c.report, stdout, problem);
    return code == kExitUsage ? Usage(problem) : code;
}

// --upload-records: existing record files into the records database.
int UploadRecords(CCommandLine& c) {
    const CStationOptions& o = c.Options();
    if (!o.ports.empty() || c.stationMode || !o.file.empty() || !o.recordPath.empty()) {
        return Usage("--upload-records takes record files and --records-db only");
    }
    if (o.recordsDb.empty()) {
        return Usage("--upload-records needs --records-db URI");
    }
    std::string problem;
    // Checked before UploadFiles starts, so a URI that is refused ends as a usage error (64) and
    // not as an upload that failed (7).
    if (!recordsdb::CheckUri(o.recordsDb, problem)) {
        return Usage("--records-db: " + problem);
    }
    return recordsdb::UploadFiles(c.uploadFiles, o.recordsDb, stdout, stderr);
}

// The ports and slots as given, normalised; the service's options read. An exit code when they
// cannot be used.
std::optional<int> ReadPortsAndService(CCommandLine& c) {
    // Works on c in place and answers nullopt when the update may go on. RunSingleMode and
    // RunStationMode build on what is settled here: there is at least one port or slot, and there
    // is an update file unless the station listens.
    CStationOptions& o = c.Options();
    for (auto& port : o.ports) {
        port = NormalisedPort(port);
        // Tested before the first character is looked at, so an empty value gets a message of its
        // own.
        if (port.empty()) {
            return Usage("an empty port name");
        }
        // An option where a port belongs is a slip, not a device name.
        if (port[0] == '-') {
            return Usage("--port needs a port name, not " + port);
        }
    }
    std::string problem;
    // Has to come before the loop below and before the test for a missing port, since both go by
    // slotRows.
    if (!host::ReadSlots(c.station, problem)) {
        return Usage(problem);
    }
    // Slots get the same spelling as the --port values. Otherwise --port COM3 and --slot A=com3
    // would pass the text comparison in RunStationMode as two different ports.
    for (CSlot& slot : o.slotRows) {
        slot.port = NormalisedPort(slot.port);
    }
    // Zero seconds stands for a grace time that was not given, so any other value counts as a use
    // of the option.
    const bool serviceOptions = !c.station.tokenFile.empty() || !o.service.tlsCert.empty() ||
                                !o.service.tlsKey.empty() || o.service.allowPlainHttp ||
                                !o.service.allowHosts.empty() || o.stopGraceSeconds != 0;
    if ((serviceOptions || o.Listens()) && !c.stationMode) {
        return Usage("--listen and its options are station options (--station)");
    }
    if ((!o.service.stateDir.empty() || !o.stationKey.empty()) && !c.stationMode) {
        return Usage("--state-dir and --station-key are station options (--station)");
    }
    if (!host::ReadService(c.station, host::Face::Console, problem)) {
        return Usage(problem);
    }
    // Both are required: flashing a default file by accident can ruin a box. (A service may
    // start without one: it takes one over its API.)
    if ((o.ports.empty() && o.slotRows.empty()) || (o.file.empty() && !o.Listens())) {
        return Usage(o.ports.empty() && o.slotRows.empty() ? "the port is missing"
                                                           : "the update file is missing");
    }
    // RunSingle looks at the signature when there are trusted keys. Without them it would go
    // unread, and the user could believe that the file had been checked.
    if (!o.signature.empty() && c.station.trustedKeys.empty() && c.station.trustedKeyDirs.empty()) {
        return Usage("--signature goes with --trusted-key or --trusted-keys");
    }
    // Can be reached with a listening station, which the test above lets through without a file;
    // there would be nothing for the signature to belong to.
    if (!o.signature.empty() && o.file.empty()) {
        return Usage("--signature goes with an update FILE");
    }
    if (!host::ReadTrust(c.station, problem)) {
        return Usage(problem);
    }
    return std::nullopt;
}

// One update on one port: the station's options are refused.
int RunSingleMode(CCommandLine& c) {
    const CStationOptions& o = c.Options();
    // A single run does not use these options. Refusing them shows that --station was forgotten,
    // where --count 5 would otherwise update one box and end as if all were done.
    if (o.once || o.count != 0 || o.json) {
        return Usage("--once, --count and --json are station options (--station)");
    }
    if (!o.stationName.empty()) {
        return Usage("--station-name is a station option (--station)");
    }
    if (!o.recordsDb.empty()) {
        return Usage("--records-db goes with --station or --upload-records");
    }
    if (!o.slotRows.empty() || !o.operatorName.empty() || o.requireSerial) {
        return Usage("--slot, --operator and --require-serial are station options "
                     "(--station)");
    }
    if (o.ports.size() > 1) {
        return Usage("--port is given more than once (several ports: --station)");
    }
    // front() is valid here: ReadPortsAndService has made sure of a port or a slot, and slots were
    // refused above. The file is present as well, because --listen without --station was turned
    // away earlier.
    return RunSingle(o.ports.front(), o.file, o.recordPath, o.trust, o.signature);
}

// The station: every slot and port once, the records database with its outbox.
int RunStationMode(CCommandLine& c) {
    const CStationOptions& o = c.Options();
    if (o.once && o.count != 0) {
        return Usage("--once and --count exclude each other");
    }
    // Each slot is compared with those before it, so every pair is met once: with three slots, the
    // second against the first, then the third against the first and the second. SameSlotName
    // decides what counts as the same name, not a plain comparison.
    for (std::size_t i = 0; i < o.slotRows.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (SameSlotName(o.slotRows[i].name, o.slotRows[k].name)) {
                return Usage("the slot " + o.slotRows[i].name + " is given twice");
            }
        }
    }
    // A list for the checks below, with the --port values first and the slots' ports after them.
    // RunStation is given o itself, not this list.
    std::vector<std::string> ports = o.ports;
    for (const CSlot& slot : o.slotRows) {
        ports.push_back(slot.port);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            // The comparison by text comes first and has the simpler message. SameDevice then
            // finds two names for one device, such as a /dev/serial/by-path link and the ttyUSB
            // name it leads to.
            if (ports[i] == ports[k]) {
                return Usage("the port " + ports[i] + " is given twice");
            }
            // Two channels on one device would fight over every box.
            if (portnames::SameDevice(ports[i], ports[k])) {
                return Usage("the ports " + ports[k] + " and " + ports[i] +
                             " are the same device " + portnames::DeviceIdentity(ports[i]));
            }
        }
    }
    // Checked before the station starts, so a missing record file or a refused URI is reported
    // before a box is touched.
    if (!o.recordsDb.empty()) {
        // The record file is the outbox: the database gets what it holds.
        if (o.recordPath.empty()) {
            return Usage("--records-db needs --record FILE");
        }
        std::string problem;
        if (!recordsdb::CheckUri(o.recordsDb, problem)) {
            return Usage("--records-db: " + problem);
        }
    }
    return RunStation(o);
}

// The modes that read or list, or print what the program is; none: the command line updates.
std::optional<int> RunOtherModes(CCommandLine& c) {
    // The order decides when several modes are given: --station-key-show, then the record readers,
    // then --list-ports, --version and --upload-records. A mode asked earlier has to refuse a
    // later one itself if the two must not be combined, as ReadRecords does with --list-ports.
    if (c.stationKeyShow) {
        return ShowStationKey(c);
    }
    if (!c.verifyFiles.empty() || !c.report.files.empty()) {
        return ReadRecords(c);
    }
    // With --report files the branch above has already returned, so at this point these options
    // have no report to act on.
    if (c.ReportOnly()) {
        return Usage("--since, --until, --by and --csv are --report options");
    }
    const CStationOptions& o = c.Options();
    if (c.listPorts) {
        // A port with the list is a slip: the caller meant to update it, not to list.
        if (!o.ports.empty() || !c.station.slotArgs.empty()) {
            // One of the two lists has an entry here, so an empty o.ports means that it was a
            // slot.
            return Usage(o.ports.empty() ? "--list-ports takes no --slot"
                                         : "--list-ports takes no --port");
        }
        return o.json ? PrintPortListJson(ListSerialPorts(), stdout)
                      : PrintPortList(ListSerialPorts(), stdout, stderr);
    }
    if (c.version) {
        std::printf("stb-update-cli %s\n", kStbVersion);
        return kExitSuccess;
    }
    if (!c.uploadFiles.empty()) {
        return UploadRecords(c);
    }
    return std::nullopt;
}

} // namespace

// Takes the command line through a fixed order of steps. A --line run leaves first; otherwise the
// options are declared and parsed and the names checked. Then the modes that read, list or print
// get their turn. What remains is an update, whose ports, service options and keys are read before
// RunStationMode or RunSingleMode begins. Whichever step ends the program supplies its exit
// status.
int main(int argc, char** argv) {
    AfxStartProcess();
    // --line: the line page, with options and a config file of its own (line_mode.cpp).
    if (AsksForLine(argc, argv)) {
        return RunLineMode(argc, argv);
    }
    CLI::App app(kDescription, "stb-update-cli");
    CCommandLine c;
    // Searched for by hand because AddOptions needs the answer before the parse. Both --report
    // FILE and --report=FILE count; the nine characters compared include the equals sign, so
    // --reports does not match. A --report standing as the value of another option matches too,
    // which the test after the parse deals with.
    c.reporting = std::any_of(argv + 1, argv + argc, [](const char* arg) {
        return std::strcmp(arg, "--report") == 0 || std::strncmp(arg, "--report=", 9) == 0;
    });
    AddOptions(app, c);
    try {
        // In CLI11 CallForHelp is itself a ParseError, so its handler must stay above the general
        // one; the other way round, --help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return kExitSuccess;
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    std::string problem;
    // Done before a mode is chosen, so the names are checked for the reading modes as well as for
    // an update.
    if (!host::CheckNames(c.Options(), problem)) {
        return Usage(problem);
    }
    // reporting says that the word was seen, the empty list that the parser did not take it as an
    // option.
    if (c.reporting && c.report.files.empty()) {
        // --report went as another option's value: --station --report FILE.
        return Usage("--report was taken as the value of an option before it (with --report, "
                     "--station takes a station's name)");
    }
    // The condition asks whether there is a value, not whether it is nonzero: a mode that ended
    // with exit status 0 also ends the program here. An empty answer lets the update go on.
    if (const std::optional<int> done = RunOtherModes(c)) {
        return *done;
    }
    if (const std::optional<int> refused = ReadPortsAndService(c)) {
        return *refused;
    }
    return c.stationMode ? RunStationMode(c) : RunSingleMode(c);
}
