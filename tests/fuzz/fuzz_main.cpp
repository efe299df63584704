// Runs the fuzz target over files without libFuzzer, so that the seed corpus
// and every input the fuzzer ever found are checked by the ordinary test
// builds (GCC, the sanitizers, valgrind, the Arm build). Arguments are files
// or folders of files.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool input_run(const std::string &path)
{
	FILE *in = fopen(path.c_str(), "rb");
	if (!in) {
		perror(path.c_str());
		return false;
	}
	std::vector<uint8_t> data;
	uint8_t buf[65536];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), in)) > 0;)
		data.insert(data.end(), buf, buf + n);
	fclose(in);
	LLVMFuzzerTestOneInput(data.data(), data.size());
	return true;
}

int main(int argc, char **argv)
{
	int inputs = 0;
	for (int i = 1; i < argc; i++) {
		struct stat st;
		if (stat(argv[i], &st) != 0) {
			perror(argv[i]);
			return 1;
		}
		std::vector<std::string> paths;
		if (S_ISDIR(st.st_mode)) {
			DIR *d = opendir(argv[i]);
			while (dirent *de = d ? readdir(d) : nullptr) {
				if (de->d_name[0] != '.')
					paths.push_back(std::string(argv[i]) + "/" + de->d_name);
			}
			if (d)
				closedir(d);
			std::sort(paths.begin(), paths.end());
		} else {
			paths.push_back(argv[i]);
		}
		for (const std::string &path : paths) {
			if (!input_run(path))
				return 1;
			inputs++;
		}
	}
	printf("%d inputs loaded as fscanf reads them\n", inputs);
	return 0;
}
