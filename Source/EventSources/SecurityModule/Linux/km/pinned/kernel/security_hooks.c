/*
 * Security hooks through the kernel's per-hook lists (security_hook_heads): one entry per
 * hook appended behind the security modules already there.
 *
 * The lists and the built-in modules' entries are read-only after init. Each pointer that
 * must change is written through a temporary writable alias of its page (vmap), prepared
 * before and released after the write, which itself runs with every other CPU stopped and
 * checks each list before it touches any.
 *
 * Removal must not free the module while a task still uses an entry: hooks may sleep, and
 * the kernel walks the lists without RCU. After unlinking, the removal waits for every task
 * to pass a voluntary schedule (RCU tasks: no one is left between reading the entry and
 * calling its hook), then until no task is inside a forwarder (the in-flight tasks), then
 * once more for the instructions after the forwarder leaves. An unlinked entry keeps its link
 * to the next one until then, for a walker that returns from it.
 *
 * On kernels without security_hook_heads the scheme installs nothing and says so.
 */
#include <linux/kernel.h>
#include <linux/lsm_hooks.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/rcupdate.h>
#include <linux/stop_machine.h>
#include <linux/vmalloc.h>

#include "km_log.h"
#include "km_wait.h"
#include "kernel/km_compat.h"
#include "kernel/km_serviceable_entry_points.h"
#include "../pinned_binding.h"
#include "kallsyms.h"
#include "security_hooks.h"

#ifdef KM_HAVE_SECURITY_HOOK_HEADS

/* Tasks inside the forwarders, for the removal; per-CPU counts, as every file access counts. */
KM_DEFINE_IN_FLIGHT(s_HooksInFlight);

/*
 * The bound entry point `which` with the rundown entered, or NULL; pair with ForwardEnd,
 * handing it the token.
 */
static void *ForwardBegin(enum PinnedEntryPoint which, int *token)
{
	*token = KmInFlight_Enter(&s_HooksInFlight);
	return PinnedBinding_Enter(which);
}

static void ForwardEnd(const void *hook, int token)
{
	if (hook)
		PinnedBinding_Leave();
	KmInFlight_Leave(&s_HooksInFlight, token);
}

/*
 * A refused exec fails with the serviceable module's result (-EPERM). The check hashes the
 * image, which takes as long as the file is large: it holds the module rather than the
 * rundown, so a bind or unbind does not wait for it (nor keep every other hook out meanwhile).
 */
static int pinnedhook_security_bprm_check_security(struct linux_binprm *bprm)
{
	int token = KmInFlight_Enter(&s_HooksInFlight);
	void *hold;
	typeof(&qvhook_security_bprm_check_security) hook =
		PinnedBinding_Hold(PINNED_BPRM_CHECK_SECURITY, &hold);
	int result = 0;

	if (hook) {
		result = hook(bprm);
		PinnedBinding_Release(hold);
	}
	KmInFlight_Leave(&s_HooksInFlight, token);
	return result;
}

/*
 * The other hooks only observe: each calls the bound module's hook of the same name with the
 * same arguments, and never makes an operation fail.
 */
#define OBSERVING_HOOK(NAME, ENTRY, PARAMETERS, ARGUMENTS) \
	static int pinnedhook_security_##NAME PARAMETERS   \
	{                                                  \
		int token;                                 \
		typeof(&qvhook_security_##NAME) hook =     \
			ForwardBegin(ENTRY, &token);       \
                                                           \
		if (hook)                                  \
			hook ARGUMENTS;                    \
		ForwardEnd(hook, token);                   \
		return 0;                                  \
	}

/* The parameter lists would be formatted as expressions. */
/* clang-format off */
OBSERVING_HOOK(inode_link, PINNED_INODE_LINK,
	       (struct dentry *old_dentry, struct inode *dir,
		struct dentry *new_dentry),
	       (old_dentry, dir, new_dentry))
OBSERVING_HOOK(inode_unlink, PINNED_INODE_UNLINK,
	       (struct inode *dir, struct dentry *dentry), (dir, dentry))
OBSERVING_HOOK(inode_rename, PINNED_INODE_RENAME,
	       (struct inode *old_dir, struct dentry *old_dentry,
		struct inode *new_dir, struct dentry *new_dentry),
	       (old_dir, old_dentry, new_dir, new_dentry))
#ifdef KM_HAVE_INODE_SETATTR_IDMAP
OBSERVING_HOOK(inode_setattr, PINNED_INODE_SETATTR,
	       (struct mnt_idmap *idmap, struct dentry *dentry,
		struct iattr *attr),
	       (dentry, attr))
#else
OBSERVING_HOOK(inode_setattr, PINNED_INODE_SETATTR,
	       (struct dentry *dentry, struct iattr *attr), (dentry, attr))
#endif
OBSERVING_HOOK(file_permission, PINNED_FILE_PERMISSION,
	       (struct file *file, int mask), (file, mask))
OBSERVING_HOOK(file_open, PINNED_FILE_OPEN, (struct file *file), (file))
/* clang-format on */

static void pinnedhook_security_sb_free_security(struct super_block *sb)
{
	int token;
	typeof(&qvhook_security_sb_free_security) hook =
		ForwardBegin(PINNED_SB_FREE_SECURITY, &token);

	if (hook)
		hook(sb);
	ForwardEnd(hook, token);
}

struct HookListEntry {
	const char *Name;
	size_t HeadOffset; /* of the hook's list in security_hook_heads */
	union security_list_options Hook;
};

#define HOOK_LIST_ENTRY(NAME)                                             \
	{                                                                 \
		.Name = #NAME,                                            \
		.HeadOffset = offsetof(struct security_hook_heads, NAME), \
		.Hook = { .NAME = pinnedhook_security_##NAME },           \
	}

static const struct HookListEntry s_HookListEntries[] = {
	HOOK_LIST_ENTRY(bprm_check_security), HOOK_LIST_ENTRY(inode_link),
	HOOK_LIST_ENTRY(inode_unlink),	      HOOK_LIST_ENTRY(inode_rename),
	HOOK_LIST_ENTRY(inode_setattr),	      HOOK_LIST_ENTRY(file_permission),
	HOOK_LIST_ENTRY(file_open),	      HOOK_LIST_ENTRY(sb_free_security),
};

#define HOOK_COUNT ARRAY_SIZE(s_HookListEntries)
/* Longer lists than this are taken for a corrupted one. */
#define HOOK_LIST_MAX_LENGTH 64

static struct security_hook_heads *s_HookHeads;
static struct security_hook_list s_HookNodes[HOOK_COUNT];

/* A pointer of the kernel's to be written, and its temporary writable alias. */
struct PointerAlias {
	void **Target;
	void **Writable;
	void *Mapping;
};

/* Per hook: the link that points to its entry (or will), and the next entry's back link. */
static struct PointerAlias s_Links[HOOK_COUNT];
static struct PointerAlias s_NextBackLinks[HOOK_COUNT];

static struct hlist_head *HeadOf(size_t i)
{
	return (struct hlist_head *)((char *)s_HookHeads +
				     s_HookListEntries[i].HeadOffset);
}

/* The page behind a kernel address: in the kernel image or the direct map, or mapped
 * page by page (vmalloc, modules). */
static struct page *PageOf(const void *address)
{
	unsigned long value = (unsigned long)address;

	if (is_vmalloc_addr(address) ||
	    (value >= MODULES_VADDR && value < MODULES_END))
		return vmalloc_to_page(address);
	return virt_to_page(address);
}

/* Maps the page of `target` writable; the alias reads what the target holds. */
static int MapAlias(struct PointerAlias *alias, void *target)
{
	struct page *page = PageOf(target);

	alias->Target = target;
	alias->Mapping = page ? vmap(&page, 1, VM_MAP, PAGE_KERNEL) : NULL;
	if (!alias->Mapping)
		return -ENOMEM;
	alias->Writable =
		(void **)((char *)alias->Mapping + offset_in_page(target));
	if (READ_ONCE(*alias->Writable) != READ_ONCE(*alias->Target))
		return -EFAULT;
	return 0;
}

static void UnmapAlias(struct PointerAlias *alias)
{
	if (alias->Mapping)
		vunmap(alias->Mapping);
	memset(alias, 0, sizeof(*alias));
}

static void UnmapAliases(void)
{
	size_t i;

	for (i = 0; i < HOOK_COUNT; i++) {
		UnmapAlias(&s_Links[i]);
		UnmapAlias(&s_NextBackLinks[i]);
	}
}

/* Every back link points at the link before it, and the list ends. */
static bool ListConsistent(struct hlist_head *head)
{
	struct hlist_node **expected = &head->first;
	struct hlist_node *node;
	size_t length = 0;

	for (node = head->first; node; node = node->next) {
		if (node->pprev != expected || ++length > HOOK_LIST_MAX_LENGTH)
			return false;
		expected = &node->next;
	}
	return true;
}

/* The link at the end of the list: head->first when empty, else the last entry's next. */
static struct hlist_node **TailLink(struct hlist_head *head)
{
	struct hlist_node **link = &head->first;

	while (*link)
		link = &(*link)->next;
	return link;
}

static bool Linked(size_t i)
{
	return s_HookNodes[i].list.pprev != NULL;
}

/* 0 when hook list i is as a change of it expects; else -EINVAL, named in the log. */
static int CheckList(size_t i, bool asExpected)
{
	if (asExpected)
		return 0;
	KmLogError("security_hook_heads list %s is inconsistent",
		   s_HookListEntries[i].Name);
	return -EINVAL;
}

static int HookListsInitialize(void)
{
	size_t i;

	s_HookHeads = lookup_kernel_symbol_name("security_hook_heads");
	if (!s_HookHeads) {
		KmLogError("security_hook_heads not found in kallsyms");
		return -EINVAL;
	}
	for (i = 0; i < HOOK_COUNT; i++) {
		s_HookNodes[i].head = HeadOf(i);
		s_HookNodes[i].hook = s_HookListEntries[i].Hook;
		s_HookNodes[i].lsm = KBUILD_MODNAME;
	}
	KmLogInfo("security lsm hook heads initialized");
	return 0;
}

static int HookListsPreHook(void)
{
	int err;
	size_t i;

	for (i = 0; i < HOOK_COUNT; i++) {
		err = CheckList(i, ListConsistent(HeadOf(i)) && !Linked(i));
		if (!err)
			err = MapAlias(&s_Links[i], TailLink(HeadOf(i)));
		if (err)
			goto unmap;
	}
	return 0;

unmap:
	UnmapAliases();
	return err;
}

/* Runs with every other CPU stopped. */
static int AppendEntries(void *unused)
{
	size_t i;

	for (i = 0; i < HOOK_COUNT; i++) {
		if (!ListConsistent(HeadOf(i)) ||
		    (void **)TailLink(HeadOf(i)) != s_Links[i].Target)
			return -EAGAIN;
	}
	for (i = 0; i < HOOK_COUNT; i++) {
		s_HookNodes[i].list.next = NULL;
		s_HookNodes[i].list.pprev =
			(struct hlist_node **)s_Links[i].Target;
		WRITE_ONCE(*s_Links[i].Writable, &s_HookNodes[i].list);
	}
	/* The lists read back through their own mapping as written. */
	for (i = 0; i < HOOK_COUNT; i++) {
		if (READ_ONCE(*s_Links[i].Target) != &s_HookNodes[i].list ||
		    !ListConsistent(HeadOf(i)))
			goto undo;
	}
	return 0;

undo:
	for (i = 0; i < HOOK_COUNT; i++) {
		WRITE_ONCE(*s_Links[i].Writable, NULL);
		s_HookNodes[i].list.pprev = NULL;
	}
	return -EFAULT;
}

static int HookListsHook(void)
{
	int err;

	if (!READ_ONCE(s_HookHeads)) {
		KmLogError("security_hook_heads points to NULL!");
		return -EINVAL;
	}
	err = stop_machine(AppendEntries, NULL, NULL);
	if (!err)
		KmLogInfo("added QV lsm callbacks to security_hook_heads");
	return err;
}

static int HookListsPostHook(void)
{
	UnmapAliases();
	return 0;
}

static int HookListsPreUnhook(void)
{
	struct hlist_node *node;
	int err;
	size_t i;

	for (i = 0; i < HOOK_COUNT; i++) {
		if (!Linked(i))
			continue;
		node = &s_HookNodes[i].list;
		err = CheckList(i, ListConsistent(HeadOf(i)) &&
					   *node->pprev == node);
		if (!err)
			err = MapAlias(&s_Links[i], node->pprev);
		if (!err && node->next)
			err = MapAlias(&s_NextBackLinks[i], &node->next->pprev);
		if (err)
			goto unmap;
	}
	return 0;

unmap:
	UnmapAliases();
	return err;
}

/* Runs with every other CPU stopped. */
static int RemoveEntries(void *unused)
{
	struct hlist_node *node;
	size_t i;

	for (i = 0; i < HOOK_COUNT; i++) {
		node = &s_HookNodes[i].list;
		if (Linked(i) && (!ListConsistent(HeadOf(i)) ||
				  (void **)node->pprev != s_Links[i].Target ||
				  *node->pprev != node))
			return -EAGAIN;
	}
	for (i = 0; i < HOOK_COUNT; i++) {
		if (!Linked(i))
			continue;
		node = &s_HookNodes[i].list;
		WRITE_ONCE(*s_Links[i].Writable, node->next);
		if (node->next)
			WRITE_ONCE(*s_NextBackLinks[i].Writable, node->pprev);
		/* node->next stays for a walker still at this entry. */
		node->pprev = NULL;
	}
	return 0;
}

static int HookListsUnhook(void)
{
	int err = stop_machine(RemoveEntries, NULL, NULL);

	if (err) {
		KmLogError(
			"could not remove QV lsm callbacks from security_hook_heads: %d",
			err);
		return err;
	}
	add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	KmLogInfo("removed QV lsm callback from security_hook_heads");
	return 0;
}

static int HookListsPostUnhook(void)
{
	size_t i;

	UnmapAliases();
	synchronize_rcu_tasks();
	KmInFlight_WaitIdle(&s_HooksInFlight);
	synchronize_rcu_tasks();
	for (i = 0; i < HOOK_COUNT; i++) {
		if (!Linked(i))
			s_HookNodes[i].list.next = LIST_POISON1;
	}
	return 0;
}

const struct security_hook_unhook_ops security_hook_unhook_ops = {
	.Name = "Secuirty LSM hook heads",
	.Initialize = HookListsInitialize,
	.PreHook = HookListsPreHook,
	.Hook = HookListsHook,
	.PostHook = HookListsPostHook,
	.PreUnhook = HookListsPreUnhook,
	.Unhook = HookListsUnhook,
	.PostUnhook = HookListsPostUnhook,
};

#else /* !KM_HAVE_SECURITY_HOOK_HEADS */

static int NoHooksInitialize(void)
{
	KmLogInfo(
		"this kernel has no security_hook_heads: no security hooks installed");
	return 0;
}

const struct security_hook_unhook_ops security_hook_unhook_ops = {
	.Name = "none",
	.Initialize = NoHooksInitialize,
};

#endif
