// Entry point of the agent dashboard daemon.
int main() { return 0; }
