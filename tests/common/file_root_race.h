// A fileroot under attack by someone who may write inside it: a folder is swapped for a link
// to a folder outside, and a recording for a link to one outside, again and again, while the
// test asks for the recordings by name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace kvtest {

class FileRootRace {
 public:
  // The names asked for; inside they hold `inside`, and the files the links lead to `outside`.
  static constexpr std::array<const char*, 2> kNames = {"folder/news.ts", "film.ts"};
  const std::string media;  // the fileroot

  // Makes <top>/media and <top>/outside (and <top> where it is missing) and starts swapping.
  FileRootRace(const std::string& top, const std::string& inside, const std::string& outside) : media(top + "/media") {
    for (const std::string& folder : {top, media, media + "/folder", top + "/outside"}) mkdir(folder.c_str(), 0755);
    std::ofstream(media + "/folder/news.ts") << inside;
    std::ofstream(media + "/film.ts") << inside;
    std::ofstream(top + "/outside/news.ts") << outside;
    ready_ = symlink("../outside", (media + "/folder-link").c_str()) == 0 &&
             symlink("../outside/news.ts", (media + "/film-link.ts").c_str()) == 0;
    renamer_ = std::thread([this] {
      while (!stop_) {
        swap(media + "/folder", media + "/folder-link");
        swap(media + "/film.ts", media + "/film-link.ts");
      }
    });
  }
  ~FileRootRace() {
    stop_ = true;
    renamer_.join();
  }
  FileRootRace(const FileRootRace&) = delete;
  FileRootRace& operator=(const FileRootRace&) = delete;

  bool ready() const { return ready_; }

 private:
  // Atomically where the file system can; elsewhere by three renames.
  static void swap(const std::string& a, const std::string& b) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return;
    const std::string aside = a + ".aside";
    std::rename(a.c_str(), aside.c_str());
    std::rename(b.c_str(), a.c_str());
    std::rename(aside.c_str(), b.c_str());
  }

  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread renamer_;
};

}  // namespace kvtest
