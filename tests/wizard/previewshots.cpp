// Draws the screenshots of the preview for the README: the docked window
// showing a rescued photo and the floating window showing the embedded
// preview of a camera raw file. Both files are restored through the preview's
// own path from a stand-in controller; the photo and the raw file's preview
// are made by ffmpeg.
//
//   wizard_preview_shots OUTPUT_FOLDER
#include <QApplication>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <filesystem>

#include "foundfilepreview.h"
#include "previewfakes.h"
#include "previewtestfiles.h"
#include "scratchdir.h"

namespace {

bool save(QWidget& widget, const std::filesystem::path& file)
{
    if (!widget.grab().save(QString::fromStdString(file.string()), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return false;
    }
    std::printf("%s\n", file.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    ScratchDir work;
    const std::string photo = work.file("photo.jpg");
    const std::string preview = work.file("preview.jpg");
    if (!ffmpeg({"-f", "lavfi", "-i", "mandelbrot=size=640x480", "-frames:v", "1", photo}) ||
        !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", preview})) {
        std::fprintf(stderr, "ffmpeg could not make the pictures\n");
        return 1;
    }

    FakeRestoreController controller;
    controller.archiveFolder = work.path().string();
    controller.content[0] = readBytes(photo);
    controller.content[1] = rawWithPreview(readBytes(preview));
    FakeTexts texts;
    FakeBoxes boxes;
    QWidget mainWindow;
    mainWindow.setGeometry(0, 0, 800, 500);

    PreviewServices services;
    services.controller = &controller;
    services.texts = &texts;
    services.boxes = &boxes;
    services.mainWindow = &mainWindow;
    RecordingErrorLog errorLog;
    services.errorLog = &errorLog;
    FoundFilePreview flow(services);

    PreviewRow row;
    row.row = 0;
    row.index = 0;
    row.size = controller.content[0].size();
    row.kind = 2;
    row.name = "DSC_0042.JPG";
    flow.SetPreviewMode(0);
    flow.ShowPreview(row);
    if (flow.window().pane().mode() != 2 || !save(flow.window(), out / "preview-docked-photo.png")) return 1;

    flow.SetPreviewMode(1);
    row.row = 1;
    row.index = 1;
    row.size = controller.content[1].size();
    row.name = "IMG_0815.CR2";
    flow.ShowPreview(row);
    flow.window().resize(400, 300);
    QApplication::processEvents();
    if (flow.window().pane().mode() != 2 || !save(flow.window(), out / "preview-floating-raw.png")) return 1;
    flow.ClearPane();
    return 0;
}
