# Sourced by the figure scripts: the library's defaults, except the thread
# count and the language of the recordings.
for v in TARNOVOX_MAX_UTTERANCE_MS TARNOVOX_MAX_TOKENS TARNOVOX_VAD_THRESHOLD \
         TARNOVOX_ENERGY_THRESHOLD TARNOVOX_VAD_PAD_MS TARNOVOX_LOG TARNOVOX_VAD \
         TARNOVOX_VAD_MODEL; do
  unset "$v"
done
export TARNOVOX_THREADS=2 TARNOVOX_LANGUAGE=en
