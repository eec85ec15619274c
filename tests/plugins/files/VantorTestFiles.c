/* A test plug-in whose state holds files, in plain C as most LV2 plug-ins are.

   When it starts it makes "early/early.txt" through makePath; a restored state's early file
   takes its place, as a sampler keeps the sample it was given. When it saves, it makes
   "sub/made file.bin" (bytes drawn from its seed, a number it keeps in its state) and stores the
   paths of both, and of the file it refers to (which it learns from a restored state), through
   mapPath. When it restores,
   it reads all three back and writes what it found to "receipt.txt" beside the file it refers
   to; its "made" output then shows the seed read from the made file (-1 when it was missing or
   not as written). Audio passes through, scaled by its gain control. */

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FILES_URI "http://vantor.test/plugins/files"
#define MADE_SIZE 1000
#define EARLY_TEXT "made at instantiation"

static int instancesMade = 0;

enum { PORT_IN, PORT_OUT, PORT_MADE, PORT_GAIN };

typedef struct
{
    const float* in;
    float* out;
    float* made;
    const float* gain;

    LV2_URID atomPath, atomInt, atomLong, keySeed, keyMade, keyEarly, keyReference;
    int seed;
    char* early;      /* the file made at instantiation, or the one a state brought */
    char* reference;  /* the file referred to, or NULL */
    float madeSeed;
} Files;

static const void* feature (const LV2_Feature* const* features, const char* uri)
{
    for (; features != NULL && *features != NULL; ++features)
        if (strcmp ((*features)->URI, uri) == 0)
            return (*features)->data;
    return NULL;
}

static void freePath (const LV2_Feature* const* features, char* path)
{
    const LV2_State_Free_Path* f = (const LV2_State_Free_Path*) feature (features, LV2_STATE__freePath);
    if (f != NULL)
        f->free_path (f->handle, path);
    else
        free (path);
}

static int writeFile (const char* path, const void* bytes, size_t size)
{
    FILE* f = fopen (path, "wb");
    if (f == NULL)
        return 0;
    const int ok = fwrite (bytes, 1, size, f) == size;
    return fclose (f) == 0 && ok;
}

/* The first line of a file (at most size - 1 bytes), or "(unreadable)". */
static void readLine (const char* path, char* line, size_t size)
{
    FILE* f = path != NULL ? fopen (path, "rb") : NULL;
    if (f == NULL || fgets (line, (int) size, f) == NULL)
        snprintf (line, size, "(unreadable)");
    if (f != NULL)
        fclose (f);
    line[strcspn (line, "\n")] = 0;
}

/* The seed the made file was written from, or -1 when it is not exactly as written. */
static float readMade (const char* path)
{
    unsigned char bytes[MADE_SIZE + 1];
    FILE* f = fopen (path, "rb");
    if (f == NULL)
        return -1.0f;
    const size_t n = fread (bytes, 1, sizeof (bytes), f);
    fclose (f);
    if (n != MADE_SIZE)
        return -1.0f;
    for (size_t i = 0; i < MADE_SIZE; ++i)
        if (bytes[i] != (unsigned char) (bytes[0] + 3 * i))
            return -1.0f;
    return (float) bytes[0];
}

static LV2_Handle instantiate (const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* features)
{
    (void) d; (void) rate; (void) bundle;
    const LV2_URID_Map* map = (const LV2_URID_Map*) feature (features, LV2_URID__map);
    if (map == NULL)
        return NULL;

    Files* self = (Files*) calloc (1, sizeof (Files));
    self->atomPath = map->map (map->handle, LV2_ATOM__Path);
    self->atomInt = map->map (map->handle, LV2_ATOM__Int);
    self->atomLong = map->map (map->handle, LV2_ATOM__Long);
    self->keySeed = map->map (map->handle, FILES_URI "#seed");
    self->keyMade = map->map (map->handle, FILES_URI "#made");
    self->keyEarly = map->map (map->handle, FILES_URI "#early");
    self->keyReference = map->map (map->handle, FILES_URI "#reference");
    self->madeSeed = -1.0f;

    const LV2_State_Make_Path* makePath = (const LV2_State_Make_Path*) feature (features, LV2_STATE__makePath);
    if (makePath != NULL)
    {
        /* Which process and instance made it, so that a test can tell one early file from another. */
        char text[128];
        snprintf (text, sizeof (text), EARLY_TEXT " by process %d, instance %d\n", (int) getpid(), ++instancesMade);
        char* early = makePath->path (makePath->handle, "early/early.txt");
        if (early != NULL && writeFile (early, text, strlen (text)))
            self->early = strdup (early);
        if (early != NULL)
            freePath (features, early);
    }

    return self;
}

static void connect (LV2_Handle h, uint32_t port, void* data)
{
    Files* self = (Files*) h;
    switch (port)
    {
        case PORT_IN:   self->in = (const float*) data; break;
        case PORT_OUT:  self->out = (float*) data; break;
        case PORT_MADE: self->made = (float*) data; break;
        case PORT_GAIN: self->gain = (const float*) data; break;
        default: break;
    }
}

static void run (LV2_Handle h, uint32_t frames)
{
    Files* self = (Files*) h;
    for (uint32_t i = 0; i < frames; ++i)
        self->out[i] = self->in[i] * *self->gain;
    *self->made = self->madeSeed;
}

static void cleanup (LV2_Handle h)
{
    Files* self = (Files*) h;
    free (self->early);
    free (self->reference);
    free (self);
}

static LV2_State_Status storePath (Files* self, LV2_State_Store_Function store, LV2_State_Handle handle,
                                   const LV2_State_Map_Path* mapPath, const LV2_Feature* const* features,
                                   LV2_URID key, const char* path)
{
    char* abstract = mapPath->abstract_path (mapPath->handle, path);
    if (abstract == NULL)
        return LV2_STATE_ERR_UNKNOWN;
    const LV2_State_Status status = store (handle, key, abstract, strlen (abstract) + 1, self->atomPath,
                                           LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    freePath (features, abstract);
    return status;
}

static LV2_State_Status save (LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t flags,
                              const LV2_Feature* const* features)
{
    (void) flags;
    Files* self = (Files*) h;
    const LV2_State_Map_Path* mapPath = (const LV2_State_Map_Path*) feature (features, LV2_STATE__mapPath);
    const LV2_State_Make_Path* makePath = (const LV2_State_Make_Path*) feature (features, LV2_STATE__makePath);
    if (mapPath == NULL || makePath == NULL)
        return LV2_STATE_ERR_NO_FEATURE;

    unsigned char bytes[MADE_SIZE];
    for (size_t i = 0; i < MADE_SIZE; ++i)
        bytes[i] = (unsigned char) (self->seed + 3 * i);

    const int32_t seed = self->seed;
    LV2_State_Status status = store (handle, self->keySeed, &seed, sizeof (seed), self->atomInt, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (status != LV2_STATE_SUCCESS)
        return status;

    char* made = makePath->path (makePath->handle, "sub/made file.bin");
    if (made == NULL || ! writeFile (made, bytes, sizeof (bytes)))
    {
        if (made != NULL)
            freePath (features, made);
        return LV2_STATE_ERR_UNKNOWN;
    }

    status = storePath (self, store, handle, mapPath, features, self->keyMade, made);
    freePath (features, made);

    if (status == LV2_STATE_SUCCESS && self->early != NULL)
        status = storePath (self, store, handle, mapPath, features, self->keyEarly, self->early);
    if (status == LV2_STATE_SUCCESS && self->reference != NULL)
        status = storePath (self, store, handle, mapPath, features, self->keyReference, self->reference);
    return status;
}

/* The absolute path stored under key, or NULL. */
static char* retrievePath (Files* self, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                           const LV2_State_Map_Path* mapPath, LV2_URID key)
{
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const char* value = (const char*) retrieve (handle, key, &size, &type, &flags);
    if (value == NULL || type != self->atomPath || size == 0 || value[size - 1] != 0)
        return NULL;
    return mapPath->absolute_path (mapPath->handle, value);
}

static LV2_State_Status restore (LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t flags,
                                 const LV2_Feature* const* features)
{
    (void) flags;
    Files* self = (Files*) h;
    const LV2_State_Map_Path* mapPath = (const LV2_State_Map_Path*) feature (features, LV2_STATE__mapPath);
    if (mapPath == NULL)
        return LV2_STATE_ERR_NO_FEATURE;

    size_t size = 0;
    uint32_t type = 0, valueFlags = 0;
    const void* seed = retrieve (handle, self->keySeed, &size, &type, &valueFlags);
    if (seed != NULL && type == self->atomInt && size == sizeof (int32_t))
        self->seed = *(const int32_t*) seed;
    else if (seed != NULL && type == self->atomLong && size == sizeof (int64_t))
        self->seed = (int) *(const int64_t*) seed;

    char* made = retrievePath (self, retrieve, handle, mapPath, self->keyMade);
    char* early = retrievePath (self, retrieve, handle, mapPath, self->keyEarly);
    char* reference = retrievePath (self, retrieve, handle, mapPath, self->keyReference);

    self->madeSeed = made != NULL ? readMade (made) : -1.0f;

    if (early != NULL)
    {
        free (self->early);
        self->early = strdup (early);
    }

    if (reference != NULL)
    {
        free (self->reference);
        self->reference = strdup (reference);

        char earlyLine[256], referencedLine[256];
        readLine (early, earlyLine, sizeof (earlyLine));
        readLine (reference, referencedLine, sizeof (referencedLine));

        const char* slash = strrchr (reference, '/');
        char receipt[4096];
        snprintf (receipt, sizeof (receipt), "%.*s/receipt.txt", (int) (slash != NULL ? slash - reference : 0), reference);

        FILE* f = fopen (receipt, "w");
        if (f != NULL)
        {
            fprintf (f, "made %d\nmade-path %s\nearly %s\nearly-path %s\nreference %s\nreferenced %s\n",
                     (int) self->madeSeed, made != NULL ? made : "", earlyLine, early != NULL ? early : "",
                     reference, referencedLine);
            fclose (f);
        }
    }

    if (made != NULL)
        freePath (features, made);
    if (early != NULL)
        freePath (features, early);
    if (reference != NULL)
        freePath (features, reference);
    return LV2_STATE_SUCCESS;
}

static const void* extensionData (const char* uri)
{
    static const LV2_State_Interface state = { save, restore };
    return strcmp (uri, LV2_STATE__interface) == 0 ? &state : NULL;
}

static const LV2_Descriptor descriptor = {
    FILES_URI, instantiate, connect, NULL, run, NULL, cleanup, extensionData,
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return index == 0 ? &descriptor : NULL;
}
