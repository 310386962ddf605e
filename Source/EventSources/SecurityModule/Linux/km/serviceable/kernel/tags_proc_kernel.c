/*
 * The directory "tags" of the module's /proc directory and its five write-only files, through
 * which the agent sets module tags and system tags. Every open and write needs CAP_SYS_ADMIN
 * besides the mode: a container's root must not lift a block or switch prevention off.
 *
 * The files are streams of records: they have no positions, so pwrite and seeks are refused.
 * A stream's writes are not serialised by the file's position lock; the per-open state has a
 * lock of its own (tags_file.h).
 */
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/proc_fs.h>

#include "km_log.h"
#include "km_privilege.h"
#include "kernel/km_compat.h"
#include "serviceable_proc.h"
#include "../serviceable_env.h"
#include "../tags_file.h"
#include "exec_kernel.h"

#define TAGS_PROC_PATH SERVICEABLE_PROC_DIRECTORY "/" SERVICEABLE_TAGS_DIRECTORY

struct TagsProcFile {
	const char *Name;
	uint32_t Type;
};

/* Created in this order, removed last first. */
static const struct TagsProcFile s_TagsFiles[] = {
	{ "add_md5_module_tags", TAGS_FILE_ADD_MD5 },
	{ "remove_md5_module_tags", TAGS_FILE_REMOVE_MD5 },
	{ "add_sha256_module_tags", TAGS_FILE_ADD_SHA256 },
	{ "remove_sha256_module_tags", TAGS_FILE_REMOVE_SHA256 },
	{ "current_system_tags", TAGS_FILE_SYSTEM },
};

static struct proc_dir_entry *s_TagsDirectory;

static int TagsOpen(struct inode *inode, struct file *file)
{
	const struct TagsProcFile *entry = pde_data(inode);
	int error = KmCheckAdmin(entry->Name);

	if (error)
		return error;
	file->private_data = ProcTagsFileOpen(entry->Type);
	if (!file->private_data)
		return -ENOMEM;
	return stream_open(inode, file);
}

static ssize_t TagsWrite(struct file *file, const char __user *buffer,
			 size_t length, loff_t *position)
{
	int error = KmCheckAdmin("tags write");

	if (error)
		return error;
	return ProcTagsFileWrite(file->private_data, buffer, length);
}

static int TagsRelease(struct inode *inode, struct file *file)
{
	ProcTagsFileClose(file->private_data);
	return 0;
}

static const struct KM_PROC_OPS s_TagsOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_OPEN = TagsOpen,
	.KM_PROC_WRITE = TagsWrite,
	.KM_PROC_RELEASE = TagsRelease,
	.KM_PROC_LSEEK = noop_llseek,
};

/* The directory with whatever files it holds (a missing one is no warning here). */
void TagsProcExit(void)
{
	if (!s_TagsDirectory)
		return;
	remove_proc_subtree(TAGS_PROC_PATH, NULL);
	s_TagsDirectory = NULL;
}

int TagsProcInit(void)
{
	size_t i;

	s_TagsDirectory = proc_mkdir(TAGS_PROC_PATH, NULL);
	if (!s_TagsDirectory)
		return SV_STATUS_UNSUCCESSFUL;
	for (i = 0; i < ARRAY_SIZE(s_TagsFiles); i++) {
		if (!proc_create_data(s_TagsFiles[i].Name, 0200,
				      s_TagsDirectory, &s_TagsOps,
				      (void *)&s_TagsFiles[i])) {
			KmLogError("proc_create failed for '%s'",
				   s_TagsFiles[i].Name);
			TagsProcExit();
			return SV_STATUS_UNSUCCESSFUL;
		}
	}
	return 0;
}
