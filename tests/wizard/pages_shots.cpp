// Takes the README's screenshots of pages 2 to 7 (headless): a card image
// made with mkfs.fat and mtools holds deleted photos drawn by ffmpeg; the
// real controller rescues them, so page 5 shows real rescued thumbnails.
//
//   wizard_pages_shots OUTPUT_FOLDER
#include "pagescards.h"

#include <QApplication>
#include <QScreen>
#include <QTreeView>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <stdexcept>

#include "runcommand.h"
#include "tooltiplistctrl.h"

namespace fs = std::filesystem;

namespace {
// A photo-like JPEG of one of ffmpeg's drawn sources.
std::vector<uint8_t> drawnPhoto(const ScratchDir& scratch, const std::string& source, const std::string& name)
{
    // The picture goes through a file in the scratch folder, so each call needs its own name
    // there.
    const std::string file = scratch.file(name);
    std::string errors;
    // The lavfi input lets ffmpeg draw the picture itself, so no sample photo is needed. Such a
    // source can run without end; "-frames:v 1" stops it after one picture.
    const CommandResult result = runCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
                                             "1", "-q:v", "3", "-threads", "1", file},
                                            &errors);
    if (result.status != 0) throw std::runtime_error("ffmpeg: " + errors);
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Throws rather than skip a picture. A null image means that no grab was ever made, so a page the
// timer missed ends the program with an error. The folder must exist already, because QImage::save
// does not create it.
void save(const QImage& picture, const fs::path& folder, const std::string& name)
{
    const fs::path file = folder / (name + ".png");
    if (picture.isNull() || !picture.save(QString::fromStdString(file.string())))
        throw std::runtime_error("cannot write " + file.string());
}

// Page 2 becomes wizard-page2.png.
void save(const QImage& picture, const fs::path& folder, int page)
{
    save(picture, folder, "wizard-page" + std::to_string(page));
}

// QWidget::grab draws the dialog and its children only; another window lying over it needs
// screenOf.
void save(QWidget& dialog, const fs::path& folder, int page) { save(dialog.grab().toImage(), folder, page); }

// The dialog with the windows over it (the docked preview), as on the screen.
QImage screenOf(QWidget& dialog)
{
    // The frame geometry is in screen coordinates and takes in the window's border, which is what
    // grabWindow needs when it is given the whole screen (window 0).
    const QRect frame = dialog.frameGeometry();
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .toImage();
}
}  // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, whose constructor chooses the platform plug-in.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path output = fs::absolute(argv[1]);
    try {
        // Stands before the wizard so that the controller starts with the scratch folder as its
        // temporary folder. Locals are destroyed in reverse order, so this folder and the card
        // image also outlast the wizard.
        WorkFolderInScratch temp;
        ScratchDir scratch;
        CardSpec spec;
        spec.fatType = 16;
        spec.sizeBytes = 32u << 20;
        // Six photos go on the card and three are deleted again; DSC_0003 and the two
        // "Zomervakantie" names stay as ordinary files.
        spec.writeFileBytes("DCIM/100LARKS/DSC_0001.JPG",
                            drawnPhoto(scratch, "mandelbrot=size=800x600:end_scale=0.4", "a.jpg"))
            .writeFileBytes("DCIM/100LARKS/DSC_0002.JPG", drawnPhoto(scratch, "testsrc2=size=800x600", "b.jpg"))
            .writeFileBytes("DCIM/100LARKS/DSC_0003.JPG",
                            drawnPhoto(scratch, "gradients=size=600x800:n=4:seed=7", "c.jpg"))
            .writeFileBytes("DCIM/100LARKS/DSC_0004.JPG",
                            drawnPhoto(scratch, "gradients=size=800x600:n=3:seed=42:type=radial", "d.jpg"))
            .writeFileBytes("Vakantie/Zomervakantie aan zee 2024 (1).JPG",
                            drawnPhoto(scratch, "gradients=size=800x600:n=2:seed=3", "e.jpg"))
            .writeFileBytes("Vakantie/Zomervakantie aan zee 2024 (2).JPG",
                            drawnPhoto(scratch, "gradients=size=800x600:n=5:seed=11", "f.jpg"))
            .deleteFile("DCIM/100LARKS/DSC_0001.JPG")
            .deleteFile("DCIM/100LARKS/DSC_0002.JPG")
            .deleteFile("DCIM/100LARKS/DSC_0004.JPG");
        const CardManifest card = buildTestCard(spec, scratch.file("Geheugenkaart.img"));

        auto wizard = MakeRealWizard({card.image});
        if (!wizard) throw std::runtime_error("the dialog did not start");
        QWidget& dialog = *wizard->dialog;
        // The dialog opens on page 1, which is not photographed here.
        wizard->next();
        save(dialog, output, 2);
        wizard->next();
        save(dialog, output, 3);

        // Page 4 is taken at the last look at events while the run is on it.
        QImage runningPage;
        // A timer of 0 ms fires each time the event loop has nothing else waiting. The click below
        // returns only when the run is over, so this is the way to get a look at the dialog in
        // between. Each grab replaces the one before it.
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (wizard->page() == 4) runningPage = dialog.grab().toImage();
        });
        watcher.start(0);
        wizard->next();
        // Stopped before the events of page 5 are handled below, where the watcher has nothing to
        // do.
        watcher.stop();
        save(runningPage, output, 4);
        // The first rescued photo, selected and previewed in the docked window.
        CToolTipListCtrl* list = wizard->pages.page5->fileList();
        list->reportView()->selectionModel()->select(list->model()->index(1, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        wizard->pages.page5->previewButton()->click();
        // Lets the preview window appear and paint before the screen is read.
        QApplication::processEvents();
        save(screenOf(dialog), output, 5);
        // The icon view with the names in full: a long name selected shows
        // all of it.
        for (int row = 0; row < list->rowCount(); ++row)
            if (list->itemText(row, 0).endsWith(QStringLiteral("(2).JPG")))
                list->reportView()->selectionModel()->select(
                    list->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        wizard->pages.page5->previewButton()->click();
        // Work that the first pass queues may be left waiting, so a second pass follows before the
        // picture is taken.
        QApplication::processEvents();
        QApplication::processEvents();
        // Page 5 has two pictures, so this one gets a name of its own instead of a page number.
        save(screenOf(dialog), output, "wizard-page5-names");

        wizard->next();
        // Both fields must be filled before the next click, which starts the save.
        wizard->pages.page6->savePathEdit()->setText(QString::fromStdString((wizard->destination).string()));
        wizard->pages.page6->saveFolderEdit()->setText(QStringLiteral("Herstelde foto's"));
        QImage savingPage;
        // The first connection is still in place, but its test for page 4 fails here. The saving
        // flag is needed as well as the page number, because page 6 is already on show before the
        // save begins.
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (wizard->page() == 6 && wizard->flow->state().saving) savingPage = dialog.grab().toImage();
        });
        watcher.start(0);
        wizard->next();
        watcher.stop();
        save(savingPage, output, 6);
        // The click has returned by now, so the dialog shows the page that follows the save.
        save(dialog, output, 7);
    } catch (const std::exception& error) {
        // Every failure thrown above ends here with exit code 1; pictures written before it stay
        // in the folder.
        std::fprintf(stderr, "wizard_pages_shots: %s\n", error.what());
        return 1;
    }
    return 0;
}
