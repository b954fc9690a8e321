// The native dialog base and the folder dialog, with the widget folder dialog that stands in where the
// platform theme offers none.
#include "ui/ui_folder_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QQuickItem>
#include <QQuickWindow>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformtheme.h>

#include <memory>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

// Qt's widget file dialog behind the platform dialog interface, for folders: made when first shown,
// kept (with the folder the user moved to) until the helper goes.
class UiWidgetFolderDialogHelper : public QPlatformFileDialogHelper {
 public:
  ~UiWidgetFolderDialogHelper() override = default;

  void exec() override {
    ensureDialog();
    dialog_->exec();
  }

  bool show(Qt::WindowFlags windowFlags, Qt::WindowModality windowModality, QWindow* parent) override {
    ensureDialog();
    const QSharedPointer<QFileDialogOptions>& opts = options();
    dialog_->setWindowFlags(windowFlags);
    dialog_->setWindowModality(windowModality);
    if (opts) {
      dialog_->setWindowTitle(opts->windowTitle());
      dialog_->setOptions(QFileDialog::Options(int(opts->options())) | QFileDialog::ShowDirsOnly |
                          QFileDialog::DontUseNativeDialog);
      for (auto label : {QFileDialogOptions::Accept, QFileDialogOptions::Reject}) {
        if (opts->isLabelExplicitlySet(label))
          dialog_->setLabelText(label == QFileDialogOptions::Accept ? QFileDialog::Accept : QFileDialog::Reject,
                                opts->labelText(label));
      }
      if (!directory_.isValid() && opts->initialDirectory().isValid()) directory_ = opts->initialDirectory();
    }
    if (directory_.isValid()) dialog_->setDirectoryUrl(directory_);
    selected_.clear();
    dialog_->winId();
    if (QWindow* handle = dialog_->windowHandle()) handle->setTransientParent(parent);
    dialog_->show();
    return dialog_->isVisible();
  }

  void hide() override {
    if (dialog_) dialog_->hide();
  }

  bool defaultNameFilterDisables() const override { return false; }
  void setDirectory(const QUrl& directory) override {
    directory_ = directory;
    if (dialog_) dialog_->setDirectoryUrl(directory);
  }
  QUrl directory() const override { return dialog_ ? dialog_->directoryUrl() : directory_; }
  void selectFile(const QUrl& file) override {
    if (dialog_) dialog_->selectUrl(file);
  }
  // What the user chose when the dialog was accepted; while it shows, what is selected now.
  QList<QUrl> selectedFiles() const override {
    if (dialog_ && dialog_->isVisible()) return dialog_->selectedUrls();
    return selected_;
  }
  void setFilter() override {}
  void selectNameFilter(const QString&) override {}
  QString selectedNameFilter() const override { return {}; }

 private:
  void ensureDialog() {
    if (dialog_) return;
    dialog_ = std::make_unique<QFileDialog>();
    dialog_->setObjectName(QStringLiteral("UiFolderDialogStandIn"));
    dialog_->setFileMode(QFileDialog::Directory);
    dialog_->setAcceptMode(QFileDialog::AcceptOpen);
    QObject::connect(dialog_.get(), &QFileDialog::currentUrlChanged, this, &QPlatformFileDialogHelper::currentChanged);
    QObject::connect(dialog_.get(), &QFileDialog::directoryUrlEntered, this, [this](const QUrl& url) {
      directory_ = url;
      emit directoryEntered(url);
    });
    QObject::connect(dialog_.get(), &QDialog::accepted, this, [this] {
      selected_ = dialog_->selectedUrls();
      directory_ = dialog_->directoryUrl();
      emit accept();
    });
    QObject::connect(dialog_.get(), &QDialog::rejected, this, &QPlatformDialogHelper::reject);
  }

  std::unique_ptr<QFileDialog> dialog_;
  QUrl directory_;
  QList<QUrl> selected_;
};

QPlatformTheme* uiPlatformTheme() { return QGuiApplicationPrivate::platformTheme(); }

// Whether a window the window belongs to (its transient parent, that one's, and so on) is hidden or
// minimized now.
bool uiOwnerIsAway(const QWindow* window) {
  for (const QWindow* w = window ? window->transientParent() : nullptr; w; w = w->transientParent())
    if (!w->isVisible() || (w->windowStates() & Qt::WindowMinimized)) return true;
  return false;
}

// Where a widget file dialog shows, and what it leaves open when it hides.
//
// Opened, it is centred on the window that asked for it (Qt centres a dialog without a parent widget on
// the screen). Hidden because that window went away (a boss key, a minimize), it comes back where it
// was: Qt would centre it on the screen again at each show, and then with the window manager's frame
// known, a frame's extents away from where it was.
//
// Hidden, its name completer's list is closed: it stays shown when Return accepts the dialog, and as
// a widget pop-up it took the next click anywhere (the first click on the window that opens after the
// dialog was lost). Shown, its file list gives the size, type and date columns the width of their
// contents and the name the rest: at the dialog's first size the dates were cut in the middle
// ("16 Dec...:12:57").
//
// A dialog given no folder of its own would start in the program's working folder, which is the
// player's, not the user's: it starts in the folder the user last chose a file or folder in, else in
// the user's home folder.
class UiDialogPopupCloser : public QObject {
 public:
  using QObject::QObject;

 private:
  QString lastUsed_;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<QFileDialog*>(watched);
    if (!dialog || (event->type() != QEvent::Show && event->type() != QEvent::Hide)) return false;
    static constexpr char kBackInPlace[] = "lkvBackInPlace";
    QWindow* handle = dialog->windowHandle();
    if (event->type() == QEvent::Show) {
      // An explicit place, which Qt keeps at the next show. The window system's shows and hides (a
      // minimize and its restore) leave it where it is.
      if (!event->spontaneous()) {
        const QString working = QDir::current().canonicalPath();
        if (QDir(dialog->directory()).canonicalPath() == working && lastUsed_ != working)
          dialog->setDirectory(lastUsed_.isEmpty() || !QDir(lastUsed_).exists() ? QDir::homePath() : lastUsed_);
        QWindow* owner = handle ? handle->transientParent() : nullptr;
        // move() places the frame: once the window manager's frame is known (at the second opening),
        // the dialog itself would land the frame's top edge lower than the centre.
        if (owner && !dialog->property(kBackInPlace).toBool())
          dialog->move(owner->geometry().center() - QPoint(dialog->width() / 2, dialog->height() / 2) -
                       (dialog->geometry().topLeft() - dialog->frameGeometry().topLeft()));
        dialog->setProperty(kBackInPlace, false);
      }
      for (QTreeView* list : dialog->findChildren<QTreeView*>()) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        for (int column = 1; column < header->count(); ++column)
          header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
      }
      return false;
    }
    if (!event->spontaneous()) {
      dialog->setProperty(kBackInPlace, uiOwnerIsAway(handle));
      // Accepted: the folder of the file chosen, or the folder itself.
      const QStringList chosen = dialog->selectedFiles();
      if (dialog->result() == QDialog::Accepted && !chosen.isEmpty()) {
        const QFileInfo first(chosen.front());
        lastUsed_ = first.isDir() ? first.canonicalFilePath() : first.absoluteDir().canonicalPath();
      }
    }
    for (int left = 8; left > 0; --left) {
      QWidget* popup = QApplication::activePopupWidget();
      if (!popup) break;
      popup->close();
    }
    return false;
  }
};

// The widget dialog needs the widget application.
bool uiCanStandInFor(int dialogType) {
  return dialogType == QPlatformTheme::FileDialog && qobject_cast<QApplication*>(QCoreApplication::instance());
}

}  // namespace

// ---- UiFolderDialogBase

UiFolderDialogBase::UiFolderDialogBase(int dialogType, QObject* parent) : QObject(parent), dialogType_(dialogType) {}

UiFolderDialogBase::~UiFolderDialogBase() { delete handle_; }

QQmlListProperty<QObject> UiFolderDialogBase::data() { return QQmlListProperty<QObject>(this, &data_); }

void UiFolderDialogBase::setParentWindow(QWindow* window) {
  if (parentWindow_ == window) return;
  parentWindow_ = window;
  emit parentWindowChanged();
}

void UiFolderDialogBase::setTitle(const QString& title) {
  if (title_ == title) return;
  title_ = title;
  emit titleChanged();
}

void UiFolderDialogBase::setFlags(Qt::WindowFlags flags) {
  if (flags_ == flags) return;
  flags_ = flags;
  emit flagsChanged();
}

void UiFolderDialogBase::setModality(Qt::WindowModality modality) {
  if (modality_ == modality) return;
  modality_ = modality;
  emit modalityChanged();
}

void UiFolderDialogBase::setVisible(bool visible) {
  if (visible)
    open();
  else
    close();
}

void UiFolderDialogBase::setResult(int result) {
  if (result_ == result) return;
  result_ = result;
  emit resultChanged();
}

void UiFolderDialogBase::componentComplete() {
  complete_ = true;
  if (!parentWindow_) setParentWindow(findParentWindow());
}

QWindow* UiFolderDialogBase::findParentWindow() const {
  for (QObject* p = parent(); p; p = p->parent()) {
    if (auto* window = qobject_cast<QWindow*>(p)) return window;
    if (auto* item = qobject_cast<QQuickItem*>(p); item && item->window()) return item->window();
  }
  return nullptr;
}

bool UiFolderDialogBase::useNativeDialog() const {
  if (QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs)) return false;
  QPlatformTheme* theme = uiPlatformTheme();
  const auto type = static_cast<QPlatformTheme::DialogType>(dialogType_);
  return (theme && theme->usePlatformNativeDialog(type)) || uiCanStandInFor(dialogType_);
}

bool UiFolderDialogBase::createHandle() {
  if (handle_) return true;
  if (useNativeDialog()) {
    QPlatformTheme* theme = uiPlatformTheme();
    const auto type = static_cast<QPlatformTheme::DialogType>(dialogType_);
    if (theme && theme->usePlatformNativeDialog(type)) handle_ = theme->createPlatformDialogHelper(type);
    if (!handle_ && uiCanStandInFor(dialogType_)) {
      XLOG_I("%s: no folder dialog from the platform theme, the widget dialog stands in", __func__);
      handle_ = new UiWidgetFolderDialogHelper();
    }
  }
  if (!handle_) return false;
  onCreate(handle_);
  connect(handle_, &QPlatformDialogHelper::accept, this, &UiFolderDialogBase::accept);
  connect(handle_, &QPlatformDialogHelper::reject, this, &UiFolderDialogBase::reject);
  return true;
}

void UiFolderDialogBase::open() {
  if (isVisible() || !createHandle()) return;
  onShow(handle_);
  visible_ = handle_->show(flags_, modality_, parentWindow_);
  if (visible_) emit visibleChanged();
}

void UiFolderDialogBase::close() {
  if (!handle_ || !visible_) return;
  onHide(handle_);
  handle_->hide();
  visible_ = false;
  emit visibleChanged();
}

void UiFolderDialogBase::accept() { done(Accepted); }

void UiFolderDialogBase::reject() { done(Rejected); }

void UiFolderDialogBase::done(int result) {
  close();
  setResult(result);
  if (result == Accepted)
    emit accepted();
  else if (result == Rejected)
    emit rejected();
}

// ---- UiFolderDialog

UiFolderDialog::UiFolderDialog(QObject* parent)
    : UiFolderDialogBase(QPlatformTheme::FileDialog, parent), options_(QFileDialogOptions::create()) {
  options_->setFileMode(QFileDialogOptions::Directory);
  options_->setAcceptMode(QFileDialogOptions::AcceptOpen);
}

UiFolderDialog::~UiFolderDialog() = default;

void UiFolderDialog::setFolder(const QUrl& folder) {
  if (folder_ == folder) return;
  folder_ = folder;
  setCurrentFolder(folder);
  emit folderChanged();
}

QUrl UiFolderDialog::currentFolder() const {
  if (auto* dialog = qobject_cast<QPlatformFileDialogHelper*>(handle())) {
    const QList<QUrl> selected = dialog->selectedFiles();
    if (!selected.isEmpty()) return selected.first();
  }
  return options_->initialDirectory();
}

void UiFolderDialog::setCurrentFolder(const QUrl& folder) {
  if (auto* dialog = qobject_cast<QPlatformFileDialogHelper*>(handle())) dialog->setDirectory(folder);
  options_->setInitialDirectory(folder);
}

QFileDialogOptions::FileDialogOptions UiFolderDialog::options() const { return options_->options(); }

void UiFolderDialog::setOptions(QFileDialogOptions::FileDialogOptions options) {
  if (options == options_->options()) return;
  options_->setOptions(options);
  emit optionsChanged();
}

QString UiFolderDialog::acceptLabel() const { return options_->labelText(QFileDialogOptions::Accept); }

void UiFolderDialog::setAcceptLabel(const QString& label) {
  if (label == acceptLabel()) return;
  options_->setLabelText(QFileDialogOptions::Accept, label);
  emit acceptLabelChanged();
}

QString UiFolderDialog::rejectLabel() const { return options_->labelText(QFileDialogOptions::Reject); }

void UiFolderDialog::setRejectLabel(const QString& label) {
  if (label == rejectLabel()) return;
  options_->setLabelText(QFileDialogOptions::Reject, label);
  emit rejectLabelChanged();
}

void UiFolderDialog::accept() {
  setFolder(currentFolder());
  UiFolderDialogBase::accept();
}

bool UiFolderDialog::useNativeDialog() const {
  return UiFolderDialogBase::useNativeDialog() && !options_->testOption(QFileDialogOptions::DontUseNativeDialog);
}

void UiFolderDialog::onCreate(QPlatformDialogHelper* dialog) {
  if (auto* fileDialog = qobject_cast<QPlatformFileDialogHelper*>(dialog)) {
    connect(fileDialog, &QPlatformFileDialogHelper::currentChanged, this, &UiFolderDialog::currentFolderChanged);
    fileDialog->setOptions(options_);
  }
}

void UiFolderDialog::onShow(QPlatformDialogHelper* dialog) {
  options_->setWindowTitle(title());
  if (auto* fileDialog = qobject_cast<QPlatformFileDialogHelper*>(dialog)) fileDialog->setOptions(options_);
}

void uiWatchWidgetDialogs() {
  static UiDialogPopupCloser* closer = nullptr;
  if (closer || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  closer = new UiDialogPopupCloser(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(closer);
}
