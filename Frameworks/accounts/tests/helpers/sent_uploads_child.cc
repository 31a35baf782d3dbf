// The process the crash test of the record of sent uploads kills. Usage:
//   accounts_sent_uploads_child <record file> <round>
// opens the record as an account does at its start and settles the ids whose
// remainder by 5 is the round's (the store held their answers), then records
// batches of 20 new ids, 1,000,000 + round * 10,000 + 0, 1, 2 …, each batch
// after the one before is on the disk, as uploads go one batch after another.
// Once a batch is on the disk it prints "durable <last id of the batch>".
// After 400 batches it waits to be killed (20 s at most): on a memory file
// system the batches can all be on the disk before the test's kill comes, and
// the test counts on killing a process that is still running.
#include <accounts/imap_sent_uploads.h>

#include <platform/write_all.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv)
{
  if(argc != 3)
  {
    std::fputs("usage: accounts_sent_uploads_child <record file> <round>\n", stderr);
    return 2;
  }
  int const round = std::atoi(argv[2]);
  ks::sent_uploads_t record(argv[1]);
  record.settle([&](std::int32_t id) { return id % 5 == round % 5; });
  std::int32_t next = 1'000'000 + round * 10'000;
  for(int batch = 0; batch != 400; ++batch)
  {
    std::vector<std::int32_t> ids;
    for(int i = 0; i != 20; ++i)
      ids.push_back(next++);
    if(!record.record(ids, nullptr).wait())
    {
      std::fputs("Error: A batch of uploads could not be recorded.\n", stderr);
      return 1;
    }
    std::string const line = "durable " + std::to_string(ids.back()) + "\n";
    vez::file::write_all(STDOUT_FILENO, line.data(), line.size());
  }
  for(int second = 0; second != 20; ++second)
    ::sleep(1);
  return 0;
}
