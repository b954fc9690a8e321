// Dialogs of the desktop (native dialogs) as QML types: UiFolderDialogBase keeps the QML side (title,
// flags, modality, parent window, visibility, result) and owns the platform's dialog object, whose
// accept and reject become its own; UiFolderDialog picks a folder with it, registered for QML as
// "UiFolderDialog" 1.0.
//
// Where the platform theme has no folder dialog of its own (plain X servers, virtual displays), a
// widget file dialog in directory mode stands in for it, as long as the program runs a QApplication;
// the application attribute against native dialogs and the DontUseNativeDialog option still mean no
// dialog at all.
#pragma once

#include <QObject>
#include <QQmlListProperty>
#include <QQmlParserStatus>
#include <QSharedPointer>
#include <QUrl>
#include <QWindow>
#include <qpa/qplatformdialoghelper.h>

class UiFolderDialogBase : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_CLASSINFO("DefaultProperty", "data")
  Q_PROPERTY(QQmlListProperty<QObject> data READ data FINAL)
  Q_PROPERTY(QWindow* parentWindow READ parentWindow WRITE setParentWindow NOTIFY parentWindowChanged FINAL)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged FINAL)
  Q_PROPERTY(Qt::WindowFlags flags READ flags WRITE setFlags NOTIFY flagsChanged FINAL)
  Q_PROPERTY(Qt::WindowModality modality READ modality WRITE setModality NOTIFY modalityChanged FINAL)
  Q_PROPERTY(bool visible READ isVisible WRITE setVisible NOTIFY visibleChanged FINAL)
  Q_PROPERTY(int result READ result WRITE setResult NOTIFY resultChanged FINAL)

 public:
  enum StandardCode { Rejected = 0, Accepted = 1 };
  Q_ENUM(StandardCode)

  // dialogType: the platform theme's dialog type (QPlatformTheme::DialogType).
  explicit UiFolderDialogBase(int dialogType, QObject* parent = nullptr);
  ~UiFolderDialogBase() override;

  QQmlListProperty<QObject> data();
  QWindow* parentWindow() const { return parentWindow_; }
  void setParentWindow(QWindow* window);
  QString title() const { return title_; }
  void setTitle(const QString& title);
  Qt::WindowFlags flags() const { return flags_; }
  void setFlags(Qt::WindowFlags flags);
  Qt::WindowModality modality() const { return modality_; }
  void setModality(Qt::WindowModality modality);
  // True only while a platform dialog object exists and shows.
  bool isVisible() const { return handle_ && visible_; }
  void setVisible(bool visible);
  int result() const { return result_; }
  void setResult(int result);

  void classBegin() override {}
  // Finds the parent window when QML gave none.
  void componentComplete() override;

  // The platform dialog object; null before the first open.
  QPlatformDialogHelper* handle() const { return handle_; }

 signals:
  void accepted();
  void rejected();
  void parentWindowChanged();
  void titleChanged();
  void flagsChanged();
  void modalityChanged();
  void visibleChanged();
  void resultChanged();

 public slots:
  void open();
  void close();
  virtual void accept();
  virtual void reject();
  // Closes, stores the result, then emits accepted (1) or rejected (0); other values emit neither.
  virtual void done(int result);

 protected:
  virtual bool useNativeDialog() const;
  virtual void onCreate(QPlatformDialogHelper* dialog) { Q_UNUSED(dialog); }
  virtual void onShow(QPlatformDialogHelper* dialog) { Q_UNUSED(dialog); }
  virtual void onHide(QPlatformDialogHelper* dialog) { Q_UNUSED(dialog); }

 private:
  bool createHandle();
  QWindow* findParentWindow() const;

  bool visible_ = false;
  bool complete_ = false;
  int result_ = Rejected;
  QWindow* parentWindow_ = nullptr;
  QString title_;
  Qt::WindowFlags flags_ = Qt::Dialog;
  Qt::WindowModality modality_ = Qt::WindowModal;
  int dialogType_;
  QList<QObject*> data_;
  QPlatformDialogHelper* handle_ = nullptr;
};

class UiFolderDialog : public UiFolderDialogBase {
  Q_OBJECT
  Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged FINAL)
  Q_PROPERTY(QUrl currentFolder READ currentFolder WRITE setCurrentFolder NOTIFY currentFolderChanged FINAL)
  Q_PROPERTY(QFileDialogOptions::FileDialogOptions options READ options WRITE setOptions RESET resetOptions NOTIFY
                 optionsChanged FINAL)
  Q_PROPERTY(QString acceptLabel READ acceptLabel WRITE setAcceptLabel RESET resetAcceptLabel NOTIFY
                 acceptLabelChanged FINAL)
  Q_PROPERTY(QString rejectLabel READ rejectLabel WRITE setRejectLabel RESET resetRejectLabel NOTIFY
                 rejectLabelChanged FINAL)

 public:
  explicit UiFolderDialog(QObject* parent = nullptr);
  ~UiFolderDialog() override;

  QUrl folder() const { return folder_; }
  void setFolder(const QUrl& folder);
  // The platform dialog's first selected folder while it has one, else the initial directory.
  QUrl currentFolder() const;
  void setCurrentFolder(const QUrl& folder);
  QFileDialogOptions::FileDialogOptions options() const;
  void setOptions(QFileDialogOptions::FileDialogOptions options);
  void resetOptions() { setOptions({}); }
  QString acceptLabel() const;
  void setAcceptLabel(const QString& label);
  void resetAcceptLabel() { setAcceptLabel(QString()); }
  QString rejectLabel() const;
  void setRejectLabel(const QString& label);
  void resetRejectLabel() { setRejectLabel(QString()); }

 signals:
  void folderChanged();
  void currentFolderChanged();
  void optionsChanged();
  void acceptLabelChanged();
  void rejectLabelChanged();

 public slots:
  void accept() override;

 protected:
  bool useNativeDialog() const override;
  void onCreate(QPlatformDialogHelper* dialog) override;
  void onShow(QPlatformDialogHelper* dialog) override;

 private:
  QUrl folder_;
  QSharedPointer<QFileDialogOptions> options_;
};

// In a widget application: a widget file dialog opens centred on the window that asked for it and
// comes back where it was when that window comes back from a boss key or a minimize; the pop-ups it
// leaves open (its name completer's list) close when it hides. Called by uiInit.
void uiWatchWidgetDialogs();
