// The whole program of a layer's library linked alone (quillory_link_alone):
// it runs nothing; that it links at all is the point.
int main() { return 0; }
