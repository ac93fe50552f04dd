// The QC run in the desktop against the same run in batch: on one DWI and
// its default protocol, the wall-clock and CPU seconds of a batch run
// (zentrel beside this program, a process of its own) and of a run started
// with the desktop's Run button until the QC'ed DWI is on screen (in this
// process, its window on the X server), and how often the views were drawn
// during the desktop run. The DWIs: the real scanner DWI of ../shared/data
// (when it is there) and a scanner-sized phantom (128 x 128 x 60 voxels of
// 2 mm, 35 volumes). Both runs use the same number of toolkit threads.
//   zentrel-bench-desktop-run [--threads N] [--repeats N] [--real | --phantom]
// Needs an X server: bench/desktop_run_bench.sh runs it under xvfb-run.
#include "DialogSeam.h"
#include "GMainWindow.h"
#include "ImageView2DPanelWithControls.h"
#include "IntensityMotionCheckPanel.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTest>
#include <QVTKOpenGLNativeWidget.h>

#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkNew.h>
#include <vtkRenderWindow.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Options
{
  int threads = 4;
  int repeats = 3;
  bool real = true;
  bool phantom = true;
};

// Answers every file dialog with the name set last and every box at once.
class Answers : public DialogSeam
{
public:
  Answers() { DialogSeam::install(this); }
  ~Answers() override { DialogSeam::install(nullptr); }

  QString file;

  QString getOpenFileName(QWidget*, const QString&, const QString&, const QString&,
                          QFileDialog::Options) override
  {
    return file;
  }
  QString getSaveFileName(QWidget*, const QString&, const QString&, const QString&,
                          QFileDialog::Options) override
  {
    return QString();
  }
  QString getExistingDirectory(QWidget*, const QString&, const QString&,
                               QFileDialog::Options) override
  {
    return QString();
  }
  QMessageBox::StandardButton question(QWidget*, const QString&, const QString&,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton) override
  {
    return QMessageBox::No;
  }
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  void critical(QWidget*, const QString&, const QString&) override {}
  void about(QWidget*, const QString&, const QString&) override {}
  bool openUrl(const QUrl&) override { return false; }
  int choose(QWidget*, const QString&, const QString&, const QStringList&) override { return -1; }
};

double seconds(const timeval& t)
{
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

double cpuSeconds(const rusage& usage)
{
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double secondsSince(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures
{
  double wall = 0.0;
  double cpu = 0.0;
  double rendererCpu = 0.0; // of the software renderer's threads
  double guiCpu = 0.0;      // of the GUI thread
  long renders = 0;
  int exitCode = 0;
};

// The CPU seconds so far of one thread of this process, from /proc.
double taskCpuSeconds(const std::filesystem::path& task)
{
  std::ifstream stat(task / "stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return 0.0;
  // utime and stime are the 14th and 15th fields; the 3rd follows the name.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field)
    fields >> skip;
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double guiThreadCpuSeconds()
{
  return taskCpuSeconds("/proc/self/task/" + std::to_string(getpid()));
}

// The CPU seconds so far of this process's threads whose name starts with
// prefix (Mesa's software renderer names its threads "llvmpipe-N").
double threadCpuSeconds(const std::string& prefix)
{
  double total = 0.0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
  {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0)
      total += taskCpuSeconds(task.path());
  }
  return total;
}

// Runs a program from its path with its arguments (no shell), its output to
// a log file; its wall-clock and CPU seconds.
Figures runProgram(const std::vector<std::string>& arguments, const std::string& log)
{
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  Figures figures;
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0)
  {
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out)
    {
      dup2(fileno(out), STDOUT_FILENO);
      dup2(fileno(out), STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  figures.wall = secondsSince(start);
  figures.cpu = cpuSeconds(usage);
  figures.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return figures;
}

std::string programBeside(const char* name)
{
  return (QCoreApplication::applicationDirPath() + "/" + name).toStdString();
}

// Counts the renders of every view of the window.
class RenderCounter
{
public:
  explicit RenderCounter(GMainWindow& window)
  {
    counter->SetClientData(&renders);
    counter->SetCallback([](vtkObject*, unsigned long, void* count, void*)
                         { ++*static_cast<long*>(count); });
    std::vector<vtkRenderWindow*> windows = {window.qvtkWidget->renderWindow(),
                                             window.qvtkWidget_3DView->renderWindow()};
    for (int n = 1; n <= 3; ++n)
      windows.push_back(window.ImageView(n)->qvtkWidget->renderWindow());
    for (vtkRenderWindow* w : windows)
      w->AddObserver(vtkCommand::StartEvent, counter);
  }

  long renders = 0;

private:
  vtkNew<vtkCallbackCommand> counter;
};

class DesktopRun
{
public:
  DesktopRun(const QString& dwi, const QString& protocol) : counter(window)
  {
    window.resize(1260, 980);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
      std::cerr << "the window was not shown" << std::endl;
    quietly(
        [&]
        {
          answers.file = dwi;
          window.actionOpenDWINrrd->trigger();
          answers.file = protocol;
          window.QCPanel()->OpenXML();
        });
    // The Run button is on the Protocol tab, with the busy bar.
    window.QCPanel()->tabWidgetm->setCurrentWidget(window.QCPanel()->tab_Protocol);
    // After the panel's own slot: the records are back and the QC'ed DWI shown.
    QObject::connect(&window.QCPanel()->myIntensityThread, &QThread::finished, &loop,
                     &QEventLoop::quit);
  }

  // From the click on Run until the QC'ed DWI is on screen and the panel has
  // its records back.
  Figures run()
  {
    const long rendersBefore = counter.renders;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double rendererBefore = threadCpuSeconds("llvmpipe");
    const double guiBefore = guiThreadCpuSeconds();
    const auto start = Clock::now();
    quietly(
        [&]
        {
          window.QCPanel()->pushButton_RunPipeline->click();
          // A refused click starts no run.
          if (window.QCPanel()->IsRunning())
            loop.exec();
        });
    Figures figures;
    figures.wall = secondsSince(start);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    figures.cpu = cpuSeconds(after) - cpuSeconds(before);
    figures.renders = counter.renders - rendersBefore;
    figures.rendererCpu = threadCpuSeconds("llvmpipe") - rendererBefore;
    figures.guiCpu = guiThreadCpuSeconds() - guiBefore;
    return figures;
  }

private:
  // The run's console text, C's and C++'s, goes nowhere.
  template <typename Action> void quietly(Action action)
  {
    std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
    std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
    std::fflush(stdout);
    const int console = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    action();
    std::fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);
    close(nowhere);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
  }

  Answers answers;
  GMainWindow window;
  RenderCounter counter;
  QEventLoop loop;
};

void printRow(const char* what, int repeat, const Figures& f)
{
  std::cout << "  " << std::left << std::setw(9) << what << std::right << " run " << repeat
            << ": wall " << std::fixed << std::setprecision(1) << std::setw(6) << f.wall
            << " s, CPU " << std::setw(6) << f.cpu << " s";
  if (std::strcmp(what, "desktop") == 0)
    std::cout << " (GUI thread " << f.guiCpu << " s, software renderer " << f.rendererCpu
              << " s), views drawn " << f.renders << " times";
  if (f.exitCode != 0)
    std::cout << " (exit code " << f.exitCode << ")";
  std::cout << std::endl;
}

double median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void summary(const std::vector<Figures>& batch, const std::vector<Figures>& desktop)
{
  const auto walls = [](const std::vector<Figures>& runs)
  {
    std::vector<double> w;
    for (const Figures& f : runs)
      w.push_back(f.wall);
    return w;
  };
  const auto cpus = [](const std::vector<Figures>& runs)
  {
    std::vector<double> c;
    for (const Figures& f : runs)
      c.push_back(f.cpu);
    return c;
  };
  const auto spread = [](const std::vector<double>& values)
  {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << *low << "-" << *high;
    return text.str();
  };
  const double batchWall = median(walls(batch));
  const double desktopWall = median(walls(desktop));
  std::cout << std::fixed << std::setprecision(1) << "  median wall: batch " << batchWall << " s ("
            << spread(walls(batch)) << "), desktop " << desktopWall << " s ("
            << spread(walls(desktop)) << "); desktop / batch " << std::setprecision(2)
            << desktopWall / batchWall << " (target 1.15 or less)" << std::endl;
  std::cout << std::setprecision(1) << "  median CPU:  batch " << median(cpus(batch)) << " s ("
            << spread(cpus(batch)) << "), desktop " << median(cpus(desktop)) << " s ("
            << spread(cpus(desktop)) << ")" << std::endl;
}

// The DWI in the folder, its default protocol beside it; the batch and the
// desktop runs, one after the other, repeats times.
void measure(const char* name, const QString& dwi, const QString& folder, const Options& options)
{
  const std::string zentrel = programBeside("zentrel");
  const std::string protocol = (folder + "/protocol.xml").toStdString();
  const std::string log = (folder + "/batch.log").toStdString();
  const Figures made = runProgram({zentrel, "-w", dwi.toStdString(), "-p", protocol, "-d"}, log);
  if (made.exitCode != 0)
  {
    std::cout << name << ": the default protocol could not be made (see " << log << ")"
              << std::endl;
    return;
  }
  std::cout << name << " (" << options.threads << " threads):" << std::endl;
  DesktopRun desktop(dwi, QString::fromStdString(protocol));
  std::vector<Figures> batchRuns;
  std::vector<Figures> desktopRuns;
  for (int repeat = 1; repeat <= options.repeats; ++repeat)
  {
    const std::string out = (folder + "/batch").toStdString();
    QDir().mkpath(QString::fromStdString(out));
    batchRuns.push_back(
        runProgram({zentrel, "-w", dwi.toStdString(), "-p", protocol, "-f", out}, log));
    printRow("batch", repeat, batchRuns.back());
    desktopRuns.push_back(desktop.run());
    printRow("desktop", repeat, desktopRuns.back());
  }
  summary(batchRuns, desktopRuns);
}

bool parse(int argc, char** argv, Options& options)
{
  for (int i = 1; i < argc; ++i)
  {
    const std::string option = argv[i];
    if (option == "--threads" && i + 1 < argc)
      options.threads = std::atoi(argv[++i]);
    else if (option == "--repeats" && i + 1 < argc)
      options.repeats = std::atoi(argv[++i]);
    else if (option == "--real")
      options.phantom = false;
    else if (option == "--phantom")
      options.real = false;
    else
      return false;
  }
  return options.threads > 0 && options.repeats > 0;
}
} // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!parse(argc, argv, options))
  {
    std::cerr << "usage: zentrel-bench-desktop-run [--threads N] [--repeats N] [--real | "
                 "--phantom]"
              << std::endl;
    return 2;
  }
  // Before the toolkit reads it: the batch child inherits it too.
  setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", std::to_string(options.threads).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication application(argc, argv);

  if (options.real)
  {
    const std::filesystem::path real = ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
    if (std::filesystem::exists(real))
    {
      // Linked, not copied: the runs write beside the DWI, in the scratch folder.
      QTemporaryDir scratch;
      const QString folder = scratch.path();
      for (const char* file : {"philips_dwi.nhdr", "philips_dwi.raw.gz"})
        QFile::link(QString::fromStdString((real.parent_path() / file).string()),
                    folder + "/" + file);
      measure("real scanner DWI, 112 x 112 x 32 x 17", folder + "/philips_dwi.nhdr", folder,
              options);
    }
    else
      std::cout << "real scanner DWI: " << real << " is not there; skipped" << std::endl;
  }
  if (options.phantom)
  {
    QTemporaryDir scratch;
    const QString folder = scratch.path();
    const QString dwi = folder + "/phantom.nrrd";
    const Figures made =
        runProgram({programBeside("zentrel-make-phantom"), dwi.toStdString(), "--size", "128",
                    "128", "60", "--spacing", "2", "--baselines", "5", "--directions", "30"},
                   (folder + "/phantom.log").toStdString());
    if (made.exitCode == 0)
      measure("phantom, 128 x 128 x 60 x 35", dwi, folder, options);
    else
      std::cout << "phantom: zentrel-make-phantom failed" << std::endl;
  }
  return 0;
}
