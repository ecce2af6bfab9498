// The window and its dialogs in this process, on the virtual display: size,
// minimise, drag moving, the UI-thread hook runner, the licence agreement's
// Accept, the log's Copy through the CLIPBOARD selection and the folder picker.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "frontend/dialogs.h"
#include "frontend/gtkhooks.h"
#include "frontend/language.h"
#include "frontend/launcherwindow.h"
#include "tests/frontend/xsession.h"
#include "tests/support/support.h"

namespace {

using xtest::X;

// The widget must be realized first, as it has no GDK window before that. The id is written in
// decimal, which xprop, xwininfo and xdotool accept.
std::string XidOf(GtkWidget *widget) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
}

class WindowGtkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The display comes first because it also initialises GTK, which the views and dialogs of
        // the tests need. A failed ASSERT here makes the test framework skip the test body.
        ASSERT_TRUE(xtest::StartDisplay(true));
        std::string path = std::string(PORTICO_SOURCE_DIR) + "/frontend/launcher.lang-en.xml";
        ASSERT_EQ(language.Load(path.c_str()), 1);
        GtkHooks_Install(nullptr);
    }
    void TearDown() override { GtkHooks_Remove(); }
    // Shows the window and waits until the window manager has mapped it.
    std::string ShowView(CLauncherView &view) {
        gtk_widget_show(GTK_WIDGET(view.GetWindow()));
        EXPECT_TRUE(xtest::WaitFor(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(view.GetWindow())) != 0; }, 120));
        // Read after the show, since the X window does not exist before the widget is realized.
        std::string id = XidOf(GTK_WIDGET(view.GetWindow()));
        // GTK's mapped flag is set on this side, while WM_STATE is written by the window manager.
        // Only the second shows that the manager has taken the window over, which sizing, moving
        // and minimising rely on.
        EXPECT_TRUE(xtest::WaitFor(
            [&] { return xtest::Property(id, "WM_STATE").find("Normal") != std::string::npos; },
            120));
        return id;
    }
    // A member of the fixture, so it outlives the views and dialogs that the test bodies build
    // from it.
    CLanguageModule language;
};

PORTICO_SUITE_LABELS(WindowGtkTest, "window;slow");

TEST_F(WindowGtkTest, SetWindowSizeIgnoresZeroAndClamps) {
    CLauncherView view(language);
    view.SetWindowSize(320, 200);
    std::string id = ShowView(view);
    // The manager and server apply a size some time after the call, so the real geometry is polled
    // instead of read once.
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            xtest::Geometry g = xtest::GeometryOf(id);
            return g.width == 320 && g.height == 200;
        },
        120));
    int width = 0, height = 0;
    // One bad side discards the whole call: (0, 100) must not set the height to 100, nor (100, -5)
    // the width to 100. The request stays at 320x200.
    view.SetWindowSize(0, 100);
    view.SetWindowSize(100, -5);
    gtk_widget_get_size_request(GTK_WIDGET(view.GetWebView()), &width, &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 200);
    // Each side is limited by itself, so 100000 and 9000 both come down to 8192. The size request
    // is enough to see this; no window that large has to appear.
    view.SetWindowSize(100000, 9000);
    gtk_widget_get_size_request(GTK_WIDGET(view.GetWebView()), &width, &height);
    EXPECT_EQ(width, 8192);
    EXPECT_EQ(height, 8192);
}

// The window takes exactly the size asked, smaller or larger, once shown.
TEST_F(WindowGtkTest, SetWindowSizeShrinksAndGrowsTheShownWindow) {
    CLauncherView view(language);
    view.SetWindowSize(800, 600);
    std::string id = ShowView(view);
    // The first size repeats the current one, which must do no harm. The next two shrink the
    // window and the last grows it beyond where it began.
    for (std::pair<int, int> size : {std::pair{800, 600}, {700, 520}, {300, 200}, {900, 650}}) {
        view.SetWindowSize(size.first, size.second);
        // Kept outside the lambda so that the failure message can give the last size measured.
        xtest::Geometry g;
        EXPECT_TRUE(xtest::WaitFor(
            [&] {
                g = xtest::GeometryOf(id);
                return g.width == size.first && g.height == size.second;
            },
            120))
            << size.first << "x" << size.second << " asked, " << g.width << "x" << g.height
            << " shown";
    }
}

TEST_F(WindowGtkTest, FramesOfEveryDepthShapeTheWindow) {
    testsupport::TempDir dir;
    for (int depth : {8, 24, 32}) {
        SCOPED_TRACE(depth);
        std::string path = dir.path() + "/frame" + std::to_string(depth) + ".bmp";
        xtest::WriteFrame(path, depth);
        CLauncherView view(language);
        view.SetWindowSize(400, 300);
        view.SetRegionEnabled(1);
        view.SetTransparencyColor(255, 0, 255);
        ASSERT_EQ(view.LoadBitmap(path.c_str()), 1);
        std::string id = ShowView(view);
        EXPECT_TRUE(xtest::WaitFor(
            [&] {
                std::string shape;
                X("xwininfo -shape -id " + id, &shape);
                // WriteFrame draws its shape from 10,10 to 389,289 with both ends included: 389 -
                // 10 + 1 = 380 wide and 289 - 10 + 1 = 280 high. The margin and corners in the
                // transparency colour must be cut away at each depth.
                return shape.find("Window shape extents:  380x280+10+10") != std::string::npos;
            },
            120));
    }
    // No image, or one over 8192 pixels a side: no bitmap, the whole window.
    testsupport::WriteFile(dir.path() + "/not.bmp", "BM not really");
    // One pixel over the limit on one side is enough to be refused, though the file is a proper
    // bitmap.
    ASSERT_EQ(X("convert -size 8193x2 xc:'#00ff00' BMP:" + dir.path() + "/wide.bmp"), 0);
    for (const char *name : {"/not.bmp", "/wide.bmp", "/missing.bmp"}) {
        CLauncherView view(language);
        view.SetRegionEnabled(1);
        EXPECT_EQ(view.LoadBitmap((dir.path() + name).c_str()), 0) << name;
        EXPECT_EQ(view.HasBitmap(), 0);
    }
}

TEST_F(WindowGtkTest, MinimiseIconifiesAndRestoreBringsItBack) {
    for (int tray : {0, 1}) {
        SCOPED_TRACE(tray);
        CLauncherView view(language);
        view.SetMinimizeToTray(tray); // no tray runs here: iconified either way
        view.SetWindowSize(200, 150);
        std::string id = ShowView(view);
        view.Minimize();
        // Minimise and restore are requests to the window manager, so the test waits for the state
        // the manager writes back. Restoring before "Iconic" was seen could pass without the
        // window ever having been minimised.
        EXPECT_TRUE(xtest::WaitFor(
            [&] { return xtest::Property(id, "WM_STATE").find("Iconic") != std::string::npos; },
            120));
        view.Restore();
        EXPECT_TRUE(xtest::WaitFor(
            [&] { return xtest::Property(id, "WM_STATE").find("Normal") != std::string::npos; },
            120));
    }
}

TEST_F(WindowGtkTest, DragMovesTheWindowByThePointersOffset) {
    CLauncherView view(language);
    view.SetWindowSize(200, 150);
    std::string id = ShowView(view);
    // The manager chooses where the window goes, so the start position is measured and the later
    // check is relative to it.
    xtest::Geometry before = xtest::GeometryOf(id);
    // The point 50,40 lies inside the 200x150 window. The button has to be down before the drag
    // begins, as its release is what ends the drag.
    ASSERT_EQ(X("xdotool mousemove --sync " + std::to_string(before.x + 50) + " " +
                std::to_string(before.y + 40) + " mousedown 1"),
              0);
    xtest::WaitFor([] { return false; }, 0.3); // the press reaches the page
    view.BeginMoveWindow();
    ASSERT_EQ(view.IsDragging(), 1);
    // Two separate moves add up to 30 + 40 = 70 across and 20 + 25 = 45 down, the offset expected
    // below. A drag that followed only its first or last step would end elsewhere.
    X("xdotool mousemove_relative --sync 30 20");
    X("xdotool mousemove_relative --sync 40 25");
    X("xdotool mouseup 1");
    EXPECT_TRUE(xtest::WaitFor([&] { return view.IsDragging() == 0; }, 120));
    // The drag can be over on this side before the server has placed the window, so the position
    // is polled as well.
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            xtest::Geometry after = xtest::GeometryOf(id);
            return after.x == before.x + 70 && after.y == before.y + 45;
        },
        120))
        << xtest::GeometryOf(id).x << "," << xtest::GeometryOf(id).y << " from " << before.x << ","
        << before.y;
}

TEST_F(WindowGtkTest, DragDoesNothingWhileAnotherGrabHoldsThePointer) {
    CLauncherView view(language);
    view.SetWindowSize(200, 150);
    ShowView(view);
    // A second window of the same process takes the pointer, so the drag's own grab has something
    // to fail against.
    GtkWidget *other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    ASSERT_TRUE(xtest::WaitFor([&] { return gtk_widget_get_mapped(other) != 0; }, 120));
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    // The grab succeeds once the server shows the window.
    ASSERT_TRUE(xtest::WaitFor(
        [&] {
            return gdk_seat_grab(seat, gtk_widget_get_window(other),
                                 GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr,
                                 nullptr) == GDK_GRAB_SUCCESS;
        },
        120));
    view.BeginMoveWindow();
    // A refused grab must leave no drag state behind: without the pointer no release would arrive
    // to end it.
    EXPECT_EQ(view.IsDragging(), 0);
    // The tests share one display connection, so a grab left here would keep the pointer from
    // those that follow.
    gdk_seat_ungrab(seat);
    gtk_widget_destroy(other);
}

TEST_F(WindowGtkTest, HooksFromAnotherThreadRunOnTheUiThread) {
    std::thread::id ui = std::this_thread::get_id();
    int answer = -1;
    bool done = false;
    std::thread worker([&] {
        // The answer tells where the work ran: 7 on this thread, 0 on another, and -1 if the call
        // never returned a value.
        answer = GtkHooks_RunOnUiThread([&] { return std::this_thread::get_id() == ui ? 7 : 0; });
        done = true;
    });
    // The caller waits until the main context runs the work.
    EXPECT_TRUE(xtest::WaitFor([&] { return done; }, 120));
    // Joining is possible only after the wait. The worker sits in its call until this thread turns
    // the main loop, so an earlier join would leave each waiting for the other.
    worker.join();
    EXPECT_EQ(answer, 7);
    // Called from the UI thread itself the work must run at once, as this test turns no loop while
    // the call is in progress.
    EXPECT_EQ(GtkHooks_RunOnUiThread([] { return GtkHooks_IsUiThread(); }), 1);
}

// --- licence agreement -------------------------------------------------------

// Shows the dialog without its own loop and waits for the first layout.
void ShowEula(CEULADlg &dialog) {
    gtk_widget_show(dialog.GetDialog());
    // A failed ASSERT leaves this helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(
        xtest::WaitFor([&] { return gtk_widget_get_mapped(dialog.GetDialog()) != 0; }, 120));
    // The check is never true, so this simply handles events for half a second. A button enabled
    // too early then has time to show, which the long agreement's test depends on.
    xtest::WaitFor([] { return false; }, 0.5);
}

TEST_F(WindowGtkTest, ShortAgreementCanBeAcceptedAtOnce) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/eula-en.txt";
    testsupport::WriteFile(path, "Short terms.\n");
    CEULADlg dialog(nullptr, language);
    // Before a text is loaded there is nothing to accept, so the button starts disabled.
    EXPECT_FALSE(gtk_widget_get_sensitive(dialog.GetAcceptButton()));
    ASSERT_EQ(dialog.LoadAgreement(path.c_str()), 1);
    ShowEula(dialog);
    // The text fits without scrolling, so its end is in view from the start and no key or scroll
    // is needed.
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return gtk_widget_get_sensitive(dialog.GetAcceptButton()) != 0; }, 120));
}

TEST_F(WindowGtkTest, LongAgreementOnlyAfterItsEndIsShown) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/eula-en.txt";
    std::string text;
    // 400 lines cannot fit on a screen 768 pixels high, so the end is out of view when the dialog
    // opens.
    for (int i = 0; i < 400; i++)
        text += "Clause " + std::to_string(i) + " of the terms.\n";
    testsupport::WriteFile(path, text);
    CEULADlg dialog(nullptr, language);
    ASSERT_EQ(dialog.LoadAgreement(path.c_str()), 1);
    ShowEula(dialog);
    EXPECT_FALSE(gtk_widget_get_sensitive(dialog.GetAcceptButton()));
    std::string id = XidOf(dialog.GetDialog());
    // The window is activated first so that it has the focus; ctrl+End then scrolls to the end as
    // a user would, through the dialog's normal key handling.
    X("xdotool windowactivate --sync " + id + " key --window " + id + " ctrl+End");
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return gtk_widget_get_sensitive(dialog.GetAcceptButton()) != 0; }, 120));
}

TEST_F(WindowGtkTest, AgreementResponses) {
    for (int response :
         {(int)EULA_RESPONSE_ACCEPT, (int)EULA_RESPONSE_DECLINE, (int)GTK_RESPONSE_DELETE_EVENT}) {
        CEULADlg dialog(nullptr, language);
        std::pair<CEULADlg *, int> answer(&dialog, response);
        // Run blocks in its own loop, so the response has to come from a timer inside that loop.
        // The pair lives on the stack, which is enough because the timer fires once and Run
        // returns only after it.
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                auto *pair = static_cast<std::pair<CEULADlg *, int> *>(data);
                gtk_dialog_response(GTK_DIALOG(pair->first->GetDialog()), pair->second);
                return G_SOURCE_REMOVE;
            },
            &answer);
        // Closing the window arrives as the delete event and counts as declining; accepting is the
        // only response that gives 1.
        EXPECT_EQ(dialog.Run(), response == EULA_RESPONSE_ACCEPT ? 1 : 0) << response;
    }
}

// --- log window --------------------------------------------------------------

TEST_F(WindowGtkTest, CopyPutsTheLinesOnTheClipboard) {
    // The second case is an empty log, for which the clipboard must give nothing, not even the
    // lines copied by the case before it.
    const std::vector<std::vector<std::string>> cases = {{"12:00:01 first", "12:00:02 second"}, {}};
    for (const std::vector<std::string> &lines : cases) {
        testsupport::TempDir dir;
        CLogDlg dialog(nullptr, language, lines);
        dialog.Copy();
        // xclip asks this process for the selection: serve it while waiting.
        std::string out = dir.path() + "/clip";
        pid_t reader = testsupport::SpawnLogged(
            {"/bin/sh", "-c", "xclip -o -selection clipboard > " + out}, dir.path() + "/log");
        int status = -1;
        EXPECT_TRUE(xtest::WaitFor(
            [&] {
                int raw = 0;
                // WNOHANG matters here: xclip does not finish until this process answers its
                // request from the main loop, so a blocking wait would stop both.
                if (waitpid(reader, &raw, WNOHANG) != reader)
                    return false;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return true;
            },
            120));
        std::string expected = LogDlg_Text(lines);
        // An empty selection is reported by xclip as an error with no output.
        if (!expected.empty()) {
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(testsupport::ReadFile(out), expected);
    }
}

TEST_F(WindowGtkTest, LogWindowShowsTheLastLine) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; i++)
        lines.push_back("line " + std::to_string(i));
    CLogDlg dialog(nullptr, language, lines);
    gtk_widget_show(dialog.GetDialog());
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            GtkTreePath *start = nullptr, *end = nullptr;
            // Before the list is laid out there is no visible range and the call sets no paths.
            // They belong to the caller once it succeeds, so they are freed only on that way out.
            if (!gtk_tree_view_get_visible_range(GTK_TREE_VIEW(dialog.GetList()), &start, &end))
                return false;
            // The list is flat, so the first index is the row number; the last of 500 lines is row
            // 499.
            int last = gtk_tree_path_get_indices(end)[0];
            gtk_tree_path_free(start);
            gtk_tree_path_free(end);
            return last == 499;
        },
        120));
}

// --- folder picker -----------------------------------------------------------

// Shows the picker and waits until its folder has loaded and the selection is
// the folder expected (the chooser selects asynchronously).
void Settle(CFolderPicker &picker, const std::string &expected) {
    gtk_widget_show(picker.GetDialog());
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            // The name is a new string that this code must free, or null while nothing is
            // selected; g_free accepts both.
            char *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(picker.GetDialog()));
            bool selected = path != nullptr && expected == path;
            g_free(path);
            return selected;
        },
        120));
}

TEST_F(WindowGtkTest, FolderPickerAnswers) {
    testsupport::TempDir dir;
    std::string folder = dir.path() + "/games";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Choosing a link must answer the link's own path and not the folder it points to.
    ASSERT_EQ(symlink(folder.c_str(), (dir.path() + "/link").c_str()), 0);
    std::string deep = dir.path();
    // Each level adds 61 characters, which keeps every name short enough for the file system while
    // the whole path grows past FOLDER_ANSWER_MAX. Such a folder must be refused with an empty
    // answer instead of being cut to fit.
    while (deep.size() <= FOLDER_ANSWER_MAX) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    struct Case {
        std::string initial;
        int response;
        int result;
        std::string answer;
    };
    const Case cases[] = {
        {folder, GTK_RESPONSE_ACCEPT, 1, folder},
        {folder, GTK_RESPONSE_CANCEL, 0, ""},
        {dir.path() + "/link", GTK_RESPONSE_ACCEPT, 1, dir.path() + "/link"},
        {deep, GTK_RESPONSE_ACCEPT, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initial);
        CFolderPicker picker(nullptr, c.initial.c_str());
        Settle(picker, c.initial);
        // The starting text shows that Finish really clears the answer on cancel and on refusal,
        // and does not merely leave it alone.
        char answer[320] = "unchanged";
        EXPECT_EQ(picker.Finish(c.response, answer, sizeof(answer)), c.result);
        EXPECT_EQ(std::string(answer), c.answer);
    }
    // A folder gone since it was chosen is no folder: the picker stays open.
    std::string gone = dir.path() + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    CFolderPicker picker(nullptr, gone.c_str());
    Settle(picker, gone);
    // Removed only after the picker has selected it, as the chooser could not settle on a folder
    // that is not there.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    char answer[320] = "";
    // The -1 differs from the 0 of a cancelled or overlong choice: it tells the caller to keep the
    // picker open for another try.
    EXPECT_EQ(picker.Finish(GTK_RESPONSE_ACCEPT, answer, sizeof(answer)), -1);
    EXPECT_EQ(std::string(answer), "");
}

} // namespace
